// HTTPS GET requests of the update facility, over libcurl: https only (redirects too), the
// system's certificates, the proxy the environment names, one time limit for the whole
// request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivex::updater {

struct HttpSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // connect to last body byte
  std::string user_agent;
  std::filesystem::path ca_file;  // empty: the system's store
};

struct Request {
  std::string url;
  std::string accept;
  std::uint64_t max_bytes = 0;  // a longer body (or Content-Length) fails the request
  // Called for each chunk of a successful response's body, before it is kept, with the
  // chunk's length and the total its Content-Length announces, if usable.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

// The whole body of a 2xx response; otherwise an error text naming the failure.
[[nodiscard]] Expected<std::vector<std::uint8_t>, std::string> http_get(
    const HttpSettings& settings, const Request& request);

// The address, without surrounding white space, when it parses as a URL whose scheme is
// exactly "https"; otherwise empty.
[[nodiscard]] std::optional<std::string> https_endpoint(std::string_view address);

}  // namespace brivex::updater
