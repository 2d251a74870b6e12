// Public-key blobs as the wire carries them, and OpenSSH key text "<algorithm> <base64>".
// The input is read both ways: as a blob, and as the text.
#include <cstdint>

#include "fuzz_support.hpp"
#include "ssh/public_key.hpp"

namespace {

using brivex::ssh::PublicKey;

// What holds for every key that reads.
void check_key(const PublicKey& key) {
  FUZZ_CHECK(PublicKey::is_known_algorithm(key.algorithm()));
  FUZZ_CHECK(key.fingerprint().size() == 50);
  auto again = PublicKey::from_openssh(key.algorithm(), key.base64());
  FUZZ_CHECK(again.has_value() && *again == key);
  const PublicKey plain = key.plain();
  FUZZ_CHECK(!plain.is_certificate());
  FUZZ_CHECK(key.is_certificate() || plain == key);
  FUZZ_CHECK(plain.is_rsa() == key.is_rsa());
  auto reread = PublicKey::from_blob(plain.blob());
  FUZZ_CHECK(reread.has_value() && *reread == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = brivex::fuzz::as_text(data, size);
  if (auto key = PublicKey::from_blob(std::string{text})) check_key(*key);

  const auto parts = brivex::fuzz::split(text, ' ', 2);
  if (parts.size() == 2) {
    auto line = parts[1].substr(0, parts[1].find_first_of(" \n"));
    if (auto key = PublicKey::from_openssh(parts[0], line)) {
      FUZZ_CHECK(key->algorithm() == parts[0]);
      check_key(*key);
    }
  }
  return 0;
}
