// SSH public keys as the wire carries them (RFC 4253 §6.6 blobs), parsed and checked
// without any SSH library: the known_hosts reader, the agent relay and the host-key check
// all speak in these terms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex::ssh {

class PublicKey {
 public:
  // A well-formed blob of a key type we know: "ssh-ed25519", "ssh-rsa", "ssh-dss",
  // "ecdsa-sha2-nistp256|384|521", "sk-ssh-ed25519@openssh.com",
  // "sk-ecdsa-sha2-nistp256@openssh.com", or an OpenSSH certificate of one of them
  // ("…-cert-v01@openssh.com"). No bytes may follow the key. The fault in words otherwise.
  [[nodiscard]] static Expected<PublicKey, std::string> from_blob(std::string blob);

  // "<algorithm> <base64 blob>" (an OpenSSH public-key text without its comment). The
  // algorithm named must equal the one inside the blob.
  [[nodiscard]] static Expected<PublicKey, std::string> from_openssh(std::string_view algorithm,
                                                                     std::string_view base64);

  // One of the type names from_blob accepts, certificates included.
  [[nodiscard]] static bool is_known_algorithm(std::string_view name) noexcept;

  // The type name inside the blob, e.g. "ssh-rsa" for every RSA key.
  [[nodiscard]] const std::string& algorithm() const noexcept { return algorithm_; }
  [[nodiscard]] const std::string& blob() const noexcept { return blob_; }
  [[nodiscard]] bool is_certificate() const noexcept;
  [[nodiscard]] bool is_rsa() const noexcept;

  // For a certificate, the plain key it certifies; for a plain key, itself.
  [[nodiscard]] PublicKey plain() const;

  // "SHA256:" + unpadded base64 of SHA-256(blob): 50 characters.
  [[nodiscard]] std::string fingerprint() const;
  // Standard base64 of the blob, with padding.
  [[nodiscard]] std::string base64() const;

  // Same algorithm and key material (blobs are canonical, so equal blobs).
  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.blob_ == b.blob_; }

 private:
  PublicKey(std::string algorithm, std::string blob, std::optional<std::string> plain_blob)
      : algorithm_(std::move(algorithm)), blob_(std::move(blob)), plain_(std::move(plain_blob)) {}
  std::string algorithm_;
  std::string blob_;
  std::optional<std::string> plain_;  // certificates only
};

}  // namespace brivex::ssh
