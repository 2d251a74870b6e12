// minisign signatures: the public key in the program's build settings, the signature the
// manifest carries, and the check of a package against both.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The base64 of the key file's two lines (an untrusted comment, then the base64 of the
// 42-byte key record "Ed" ‖ key id ‖ Ed25519 key).
[[nodiscard]] Expected<PublicKey, std::string> decode_public_key(std::string_view encoded);

// Checks `data` against a signature given as the base64 of a whole .minisig file: the key
// ids must match, the signature must verify (over the data for "Ed", over its BLAKE2b-512
// for the prehashed "ED"), and so must the global signature over the trusted comment.
[[nodiscard]] Expected<void, std::string> verify_signature(const PublicKey& key,
                                                           std::string_view encoded_signature,
                                                           std::span<const std::uint8_t> data);

}  // namespace brivex::updater
