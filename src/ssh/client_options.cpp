#include "ssh/client_options.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "ssh/handles.hpp"

namespace brivex::ssh {

namespace {

// Algorithm preferences, as far as libssh 0.10 knows them (it lacks
// mlkem768x25519-sha256 and the group15/group17 exchanges; it adds ext-info-c and the
// strict-kex marker by itself).
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
// Each host-key algorithm with the type of key it signs with, in our order of preference.
struct HostKeyAlgorithm {
  std::string_view name;
  std::string_view key_type;
};
constexpr HostKeyAlgorithm kHostKeys[] = {
    {"ssh-ed25519", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"rsa-sha2-512", "ssh-rsa"},
    {"rsa-sha2-256", "ssh-rsa"},
    {"ssh-rsa", "ssh-rsa"},
};
// Builds without SHA-1 refuse it; they get the rest.
constexpr std::string_view kSha1HostKey = "ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
// Nothing of ~/.ssh/config, and no known_hosts of libssh's own: the host-key algorithms are
// ordered by the keys the program's own known_hosts holds (host_key_preference), no other.
constexpr const char* kNoKnownHosts = "/dev/null";

std::string joined(const std::vector<std::string>& names, std::string_view left_out = {}) {
  std::string list;
  for (const auto& name : names) {
    if (name == left_out) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

}  // namespace

std::vector<std::string> host_key_preference(const std::vector<std::string>& known_key_types) {
  const auto known = [&](std::string_view key_type) {
    return std::find(known_key_types.begin(), known_key_types.end(), key_type) !=
           known_key_types.end();
  };
  std::vector<std::string> first;
  std::vector<std::string> rest;
  for (const auto& algorithm : kHostKeys) {
    (known(algorithm.key_type) ? first : rest).emplace_back(algorithm.name);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

Expected<void, std::string> apply_client_options(ssh_session session,
                                                 const ClientOptions& options) {
  int no = 0;
  long wait_seconds = kBlockingWaitSeconds;
  int fd = options.fd;
  std::uint64_t rekey_bytes = kRekeyBytes;
  // In seconds: libssh keeps it in milliseconds as an int, so a value given in
  // milliseconds would wrap negative and ask for a new key exchange after every packet.
  auto rekey_seconds = static_cast<std::uint32_t>(kRekeyInterval.count());

  struct Setting {
    ssh_options_e option;
    const void* value;
  };
  const Setting settings[] = {
      {SSH_OPTIONS_FD, &fd},
      {SSH_OPTIONS_HOST, options.host.c_str()},
      {SSH_OPTIONS_USER, options.user.c_str()},
      {SSH_OPTIONS_PROCESS_CONFIG, &no},
      {SSH_OPTIONS_KNOWNHOSTS, kNoKnownHosts},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHosts},
      {SSH_OPTIONS_TIMEOUT, &wait_seconds},
      {SSH_OPTIONS_NODELAY, &no},
      {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange},
      {SSH_OPTIONS_CIPHERS_C_S, kCiphers},
      {SSH_OPTIONS_CIPHERS_S_C, kCiphers},
      {SSH_OPTIONS_HMAC_C_S, kMacs},
      {SSH_OPTIONS_HMAC_S_C, kMacs},
      {SSH_OPTIONS_COMPRESSION_C_S, kCompression},
      {SSH_OPTIONS_COMPRESSION_S_C, kCompression},
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes},
      {SSH_OPTIONS_REKEY_TIME, &rekey_seconds},
  };
  for (const auto& setting : settings) {
    if (ssh_options_set(session, setting.option, setting.value) != SSH_OK) {
      return fail(std::string{ssh_get_error(session)});
    }
  }
  const auto host_keys = host_key_preference(options.known_key_types);
  if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, joined(host_keys).c_str()) != SSH_OK &&
      ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, joined(host_keys, kSha1HostKey).c_str()) !=
          SSH_OK) {
    return fail(std::string{ssh_get_error(session)});
  }
  return {};
}

Expected<PublicKey, std::string> public_key_of(ssh_key key) {
  const std::string unreadable = "the server's host key cannot be read";
  char* exported = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &exported);
  const SshText text{exported};
  if (rc != SSH_OK || !text) return fail(unreadable);
  const std::string_view encoded{text.get()};
  std::string bytes(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                        encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(unreadable);
  }
  bytes.resize(length);
  auto parsed = PublicKey::from_blob(std::move(bytes));
  if (!parsed) return fail(unreadable + ": " + parsed.error());
  return std::move(parsed).value();
}

Expected<PublicKey, std::string> server_host_key(ssh_session session) {
  ssh_key raw = nullptr;
  const int rc = ssh_get_server_publickey(session, &raw);
  const KeyHandle key{raw};
  if (rc != SSH_OK || !key) return fail(std::string{ssh_get_error(session)});
  return public_key_of(key.get());
}

}  // namespace brivex::ssh
