#include "updater/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/unicode.hpp"
#include "updater/progress.hpp"

namespace brivex::updater {
namespace {

using Error = std::string;

struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> total;
  std::optional<Error> refused;  // why a callback stopped the transfer
};

bool ascii_iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string too_large(std::uint64_t limit) {
  return "the response is larger than " + std::to_string(limit / (std::uint64_t{1024} * 1024)) +
         " MiB";
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line.
  if (line.starts_with("HTTP/")) {
    t.total.reset();
  } else if (ascii_iequals_prefix(line, "content-length:")) {
    t.total = parse_content_length(trim(line.substr(15)));
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300 && t.total && *t.total > t.request->max_bytes) {
      t.refused = too_large(t.request->max_bytes);
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return length;  // not the body we asked for
  if (length > t.request->max_bytes - t.body.size()) {
    t.refused = too_large(t.request->max_bytes);
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.request->on_chunk) t.request->on_chunk(length, t.total);
  t.body.insert(t.body.end(), data, data + length);
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> https_endpoint(std::string_view address) {
  const std::string text{brivex::trim(address)};
  std::unique_ptr<CURLU, UrlDeleter> url{curl_url()};
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return std::nullopt;
  return text;
}

Expected<std::vector<std::uint8_t>, Error> http_get(const HttpSettings& settings,
                                                    const Request& request) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  if (!curl) return fail(Error("cannot start an HTTP request"));
  Transfer t;
  t.request = &request;
  t.curl = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers{
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str())};
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  // Compressed bodies would make Content-Length disagree with the bytes counted.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode result = curl_easy_perform(c);
  if (t.refused) return fail(*t.refused);
  if (result != CURLE_OK) {
    const std::string detail = message[0] != '\0' ? message : curl_easy_strerror(result);
    return fail(request.url + ": " + std::string(trim(detail)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    return fail(request.url + ": the server answered with status " + std::to_string(status));
  }
  return std::move(t.body);
}

}  // namespace brivex::updater
