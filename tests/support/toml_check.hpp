// An independent reader for the files we write: Python's tomllib parses the file and
// hands it back as JSON.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace brivex::test {

// The document as Python's tomllib reads it; a parse failure fails the calling test.
[[nodiscard]] nlohmann::json read_with_tomllib(const std::filesystem::path& path);

}  // namespace brivex::test
