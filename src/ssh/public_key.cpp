#include "ssh/public_key.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "ssh/wire.hpp"

namespace brivex::ssh {
namespace {

using Fault = Unexpected<std::string>;

enum class Shape : std::uint8_t { Ed25519, Rsa, Dss, Ecdsa, SkEd25519, SkEcdsa };

struct KeyType {
  std::string_view name;
  std::string_view cert_name;
  Shape shape;
  std::string_view curve = {};  // ECDSA: the curve the key must name
  std::size_t point_size = 0;   // ECDSA: an uncompressed point, 0x04 ‖ X ‖ Y
};

constexpr std::array<KeyType, 8> kKeyTypes = {{
    {"ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", Shape::Ed25519},
    {"ssh-rsa", "ssh-rsa-cert-v01@openssh.com", Shape::Rsa},
    {"ssh-dss", "ssh-dss-cert-v01@openssh.com", Shape::Dss},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", Shape::Ecdsa, "nistp256",
     65},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", Shape::Ecdsa, "nistp384",
     97},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", Shape::Ecdsa, "nistp521",
     133},
    {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com", Shape::SkEd25519},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
     Shape::SkEcdsa, "nistp256", 65},
}};

constexpr std::size_t kEd25519KeySize = 32;
// The largest integer OpenSSH accepts in a key: 16384 bits.
constexpr std::size_t kMaxMpintBytes = 16384 / 8;

// The longest name from a blob that an explanation quotes; any key type's name is shorter.
constexpr std::size_t kMaxQuotedName = 64;

// A name from the blob, quoted for an explanation when it is short printable ASCII.
std::string quoted_name(std::string_view name) {
  if (name.size() > kMaxQuotedName) return "(a long name)";
  for (const char c : name) {
    if (c < 0x21 || c > 0x7e) return "(a name with unprintable bytes)";
  }
  return "\"" + std::string{name} + "\"";
}

struct Found {
  const KeyType* type;
  bool certificate;
};

std::optional<Found> find_type(std::string_view name) {
  for (const auto& t : kKeyTypes) {
    if (name == t.name) return Found{&t, false};
    if (name == t.cert_name) return Found{&t, true};
  }
  return std::nullopt;
}

// A positive integer in its one canonical encoding: no superfluous leading zero byte, a
// zero byte only where the top bit would otherwise read as a sign.
Expected<void, std::string> read_positive_mpint(wire::Reader& in, std::string_view what) {
  const auto bytes = in.string();
  if (!bytes) return Fault{"truncated " + std::string{what}};
  if (bytes->empty()) return Fault{std::string{what} + " is zero"};
  const auto first = static_cast<std::uint8_t>((*bytes)[0]);
  if (first & 0x80) return Fault{std::string{what} + " is negative"};
  std::size_t magnitude = bytes->size();
  if (first == 0) {
    if (bytes->size() == 1 || !(static_cast<std::uint8_t>((*bytes)[1]) & 0x80)) {
      return Fault{std::string{what} + " has a superfluous leading zero"};
    }
    --magnitude;
  }
  if (magnitude > kMaxMpintBytes) return Fault{std::string{what} + " is too large"};
  return {};
}

Expected<void, std::string> read_ecdsa(wire::Reader& in, const KeyType& type) {
  const auto curve = in.string();
  if (!curve) return Fault{"truncated curve name"};
  if (*curve != type.curve) {
    return Fault{"curve " + quoted_name(*curve) + " does not match " + std::string{type.name}};
  }
  const auto point = in.string();
  if (!point) return Fault{"truncated ECDSA point"};
  if (point->size() != type.point_size || static_cast<std::uint8_t>((*point)[0]) != 0x04) {
    return Fault{"ECDSA point is not an uncompressed " + std::string{type.curve} + " point"};
  }
  return {};
}

Expected<void, std::string> read_ed25519(wire::Reader& in) {
  const auto key = in.string();
  if (!key) return Fault{"truncated Ed25519 key"};
  if (key->size() != kEd25519KeySize) return Fault{"Ed25519 key is not 32 bytes"};
  return {};
}

Expected<void, std::string> read_application(wire::Reader& in) {
  if (!in.string()) return Fault{"truncated security-key application"};
  return {};
}

// The key material that follows the type name (or, in a certificate, the nonce).
Expected<void, std::string> read_key_fields(wire::Reader& in, const KeyType& type) {
  switch (type.shape) {
    case Shape::Ed25519: return read_ed25519(in);
    case Shape::Rsa: {
      if (auto e = read_positive_mpint(in, "RSA exponent"); !e) return e;
      return read_positive_mpint(in, "RSA modulus");
    }
    case Shape::Dss: {
      for (const char* what : {"DSA p", "DSA q", "DSA g", "DSA y"}) {
        if (auto r = read_positive_mpint(in, what); !r) return r;
      }
      return {};
    }
    case Shape::Ecdsa: return read_ecdsa(in, type);
    case Shape::SkEd25519: {
      if (auto r = read_ed25519(in); !r) return r;
      return read_application(in);
    }
    case Shape::SkEcdsa: {
      if (auto r = read_ecdsa(in, type); !r) return r;
      return read_application(in);
    }
  }
  return Fault{"unknown key shape"};
}

// A packed list of strings (the principals).
bool well_formed_strings(std::string_view packed) {
  wire::Reader in{packed};
  while (!in.empty()) {
    if (!in.string()) return false;
  }
  return true;
}

// A packed list of name/data pairs (critical options, extensions).
bool well_formed_options(std::string_view packed) {
  wire::Reader in{packed};
  while (!in.empty()) {
    if (!in.string() || !in.string()) return false;
  }
  return true;
}

// The certificate's fields after the certified key. The signature itself is not checked:
// whether to trust the signing key is the caller's decision.
Expected<void, std::string> read_certificate_tail(wire::Reader& in) {
  if (!in.uint64()) return Fault{"truncated certificate serial"};
  const auto type = in.uint32();
  if (!type) return Fault{"truncated certificate type"};
  if (*type != 1 && *type != 2) return Fault{"certificate type is neither user nor host"};
  if (!in.string()) return Fault{"truncated certificate key id"};
  const auto principals = in.string();
  if (!principals || !well_formed_strings(*principals)) {
    return Fault{"malformed certificate principals"};
  }
  if (!in.uint64() || !in.uint64()) return Fault{"truncated certificate validity"};
  const auto critical = in.string();
  if (!critical || !well_formed_options(*critical)) {
    return Fault{"malformed certificate critical options"};
  }
  const auto extensions = in.string();
  if (!extensions || !well_formed_options(*extensions)) {
    return Fault{"malformed certificate extensions"};
  }
  if (!in.string()) return Fault{"truncated certificate reserved field"};
  const auto signer = in.string();
  if (!signer) return Fault{"truncated certificate signature key"};
  // Checked for being a certificate before it is parsed, so that nesting never recurses.
  const auto signer_type = wire::Reader{*signer}.string();
  if (signer_type) {
    if (const auto t = find_type(*signer_type); t && t->certificate) {
      return Fault{"certificate signed by a certificate"};
    }
  }
  if (auto k = PublicKey::from_blob(std::string{*signer}); !k) {
    return Fault{"certificate signature key: " + k.error()};
  }
  if (!in.string()) return Fault{"truncated certificate signature"};
  return {};
}

std::string base64_of(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

Expected<PublicKey, std::string> PublicKey::from_blob(std::string blob) {
  wire::Reader in{blob};
  const auto name = in.string();
  if (!name) return Fault{"truncated key type"};
  const auto found = find_type(*name);
  if (!found) return Fault{"unknown key type " + quoted_name(*name)};
  const KeyType& type = *found->type;

  if (found->certificate && !in.string()) return Fault{"truncated certificate nonce"};
  const std::string_view fields_start = in.rest();
  if (auto r = read_key_fields(in, type); !r) return Fault{std::move(r).error()};
  const std::string_view fields = fields_start.substr(0, fields_start.size() - in.remaining());

  std::optional<std::string> plain;
  if (found->certificate) {
    if (auto r = read_certificate_tail(in); !r) return Fault{std::move(r).error()};
    std::string p;
    wire::put_string(p, type.name);
    p.append(fields);
    plain = std::move(p);
  }
  if (!in.empty()) return Fault{"bytes after the key"};
  std::string algorithm{*name};
  return PublicKey{std::move(algorithm), std::move(blob), std::move(plain)};
}

Expected<PublicKey, std::string> PublicKey::from_openssh(std::string_view algorithm,
                                                         std::string_view base64) {
  std::string blob(base64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), base64.data(),
                        base64.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Fault{"invalid base64"};
  }
  blob.resize(length);
  auto key = from_blob(std::move(blob));
  if (!key) return key;
  if (key->algorithm() != algorithm) {
    return Fault{"key type \"" + key->algorithm() + "\" does not match \"" +
                 std::string{algorithm} + "\""};
  }
  return key;
}

bool PublicKey::is_known_algorithm(std::string_view name) noexcept {
  return find_type(name).has_value();
}

bool PublicKey::is_certificate() const noexcept { return plain_.has_value(); }

bool PublicKey::is_rsa() const noexcept {
  return algorithm_ == "ssh-rsa" || algorithm_ == "ssh-rsa-cert-v01@openssh.com";
}

PublicKey PublicKey::plain() const {
  if (!plain_) return *this;
  wire::Reader in{*plain_};
  std::string name{in.string().value_or("")};
  return PublicKey{std::move(name), *plain_, std::nullopt};
}

std::string PublicKey::fingerprint() const {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(blob_.data()),
                     blob_.size());
  return "SHA256:" +
         base64_of(std::string_view{reinterpret_cast<const char*>(digest.data()), digest.size()},
                   sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::string PublicKey::base64() const { return base64_of(blob_, sodium_base64_VARIANT_ORIGINAL); }

}  // namespace brivex::ssh
