// minisign keys and signatures. The input is three parts cut at NUL bytes: the key (the
// base64 of a key file), the signature (the base64 of a .minisig file) and the signed data.
// A key that does not read is replaced by the seeds' key, so that the signature reader is
// reached from every input.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "updater/minisign.hpp"

using namespace brivex::updater;

namespace {

// The key of the seed corpus's signatures (minisign -G), as the build settings carry it.
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjczMUQ5NzNEODhGQTRBOQpSV1NwcEkvWWM5a3h0MU"
    "l1bjBFMHRlZ1J5MXVZR3B0bFg4U3NuVUZHeXVZZmxYVnlsOWsvNWxBUQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = brivex::fuzz::split(brivex::fuzz::as_text(data, size), '\0', 3);
  auto key = decode_public_key(parts[0]);
  if (!key) key = decode_public_key(kSeedKey);
  FUZZ_CHECK(key.has_value());
  if (parts.size() < 2) return 0;
  const std::string_view signed_data = parts.size() > 2 ? parts[2] : std::string_view{};
  auto verdict = verify_signature(
      *key, parts[1],
      std::span{reinterpret_cast<const std::uint8_t*>(signed_data.data()), signed_data.size()});
  if (!verdict) FUZZ_CHECK(!verdict.error().empty());
  return 0;
}
