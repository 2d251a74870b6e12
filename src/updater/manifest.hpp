// The update manifest the endpoint serves: the newest version and its signed package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex::updater {

// The manifest's entry for this build.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Update {
  std::string version;    // as the manifest gives it, leading "v" characters dropped
  std::string url;        // the package's address
  std::string signature;  // base64 of the package's minisign signature file
};

// Reads a manifest: "version", optional "notes" and "pub_date", and "url" with "signature"
// taken from "platforms"."linux-x86_64" when that entry exists, else from the top level.
// The update when its version is newer than `running`, none when it is not; an error text
// when the manifest cannot be read.
[[nodiscard]] Expected<std::optional<Update>, std::string> read_manifest(std::string_view body,
                                                                         std::string_view running);

}  // namespace brivex::updater
