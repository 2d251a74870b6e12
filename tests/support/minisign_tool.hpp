// A minisign key pair made by the real minisign tool in a temporary folder, and signatures
// made with it, in the base64 forms the build settings and the update manifest carry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace brivex::test {

// The standard, padded, single-line base64 of `bytes` (by coreutils' base64).
[[nodiscard]] std::string base64_of(std::string_view bytes);

class MinisignKey {
 public:
  enum class Algorithm { Prehashed, Legacy };  // "ED" (the default of minisign -S), "Ed" (-l)

  MinisignKey();  // minisign -G -W: a key pair without a password

  [[nodiscard]] std::filesystem::path public_key_file() const { return dir_ / "key.pub"; }
  [[nodiscard]] std::filesystem::path secret_key_file() const { return dir_ / "key.sec"; }
  // The base64 of the whole public key file: the form the build settings carry.
  [[nodiscard]] std::string public_key() const;
  // The key id as the key file's comment shows it: 16 upper-case hexadecimal digits.
  [[nodiscard]] std::string key_id() const;

  // The text of the .minisig file minisign -S writes for `file`.
  [[nodiscard]] std::string sign(const std::filesystem::path& file,
                                 Algorithm algorithm = Algorithm::Prehashed,
                                 const std::string& trusted_comment = "brivex test") const;

 private:
  TempDir dir_;
};

}  // namespace brivex::test
