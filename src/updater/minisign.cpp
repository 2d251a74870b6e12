#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace brivex::updater {
namespace {

using Error = std::string;

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a text file, split at line feeds (a carriage return before one is dropped,
// as minisign does); the last line may lack its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(std::span<const std::uint8_t, 8> id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = id.size(); i-- > 0;) {  // shown as a little-endian number
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 15];
  }
  return text;
}

}  // namespace

Expected<PublicKey, std::string> decode_public_key(std::string_view encoded) {
  const auto file = from_base64(encoded);
  if (!file) return fail(Error("public key: not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail(Error("public key: not a minisign public key"));
  }
  const auto record = from_base64(lines[1]);
  if (!record || record->size() != 42 || (*record)[0] != 'E' || (*record)[1] != 'd') {
    return fail(Error("public key: not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id.begin());
  std::copy_n(record->begin() + 10, 32, key.key.begin());
  return key;
}

Expected<void, std::string> verify_signature(const PublicKey& key,
                                             std::string_view encoded_signature,
                                             std::span<const std::uint8_t> data) {
  const auto file = from_base64(encoded_signature);
  if (!file) return fail(Error("signature: not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  static constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return fail(Error("signature: not a minisign signature"));
  }
  const auto signature = from_base64(lines[1]);
  if (!signature || signature->size() != 74) {
    return fail(Error("signature: not a minisign signature"));
  }
  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail(Error("signature: unknown algorithm"));
  }
  const std::span<const std::uint8_t, 8> signer_id(signature->data() + 2, 8);
  if (!std::equal(signer_id.begin(), signer_id.end(), key.key_id.begin())) {
    return fail("signature: made with key " + key_id_text(signer_id) + ", expected " +
                key_id_text(key.key_id));
  }
  const std::uint8_t* sig = signature->data() + 10;

  int checked = -1;
  if (algorithm == "ED") {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(sig, data.data(), data.size(), key.key.data());
  }
  if (checked != 0) return fail(Error("signature: the package does not match its signature"));

  const auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail(Error("signature: the trusted comment carries no valid signature"));
  }
  std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
  const auto comment = lines[2].substr(kTrusted.size());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail(Error("signature: the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace brivex::updater
