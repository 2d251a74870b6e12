// Test fixtures: a temporary folder removed afterwards, and an environment variable set
// for one scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivex::test {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is empty.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A home folder of our own for one test: HOME points into a temporary folder and the XDG
// variables are unset, so the data folder is home/.config/brivex.
struct PrivateHome {
  TempDir dir;
  std::filesystem::path home = dir.path();
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
  [[nodiscard]] std::filesystem::path data_folder() const { return home / ".config" / "brivex"; }
};

void write_text(const std::filesystem::path& path, std::string_view text);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
// The names of the entries of `dir`, sorted.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& dir);
// The permission bits of the entry at `path` itself (a link's own), or 0 when there is none.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);
[[nodiscard]] std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace brivex::test
