// What a new libssh session is told before it connects (the socket, the names, the
// algorithms in order of preference, the re-key limits), and how the server's host key is
// read out of a session after its key exchange. Session thread only, like every libssh call.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "ssh/public_key.hpp"

namespace brivex::ssh {

// libssh's own limit for one blocking network wait (its SSH_OPTIONS_TIMEOUT), in seconds.
inline constexpr long kBlockingWaitSeconds = 10;
// A new key exchange after this many bytes either way, or after kRekeyInterval.
inline constexpr std::uint64_t kRekeyBytes = std::uint64_t{1} << 30;
inline constexpr std::chrono::seconds kRekeyInterval{3600};

struct ClientOptions {
  int fd = -1;  // the connected TCP socket, which the session takes over
  std::string host;
  std::string user;
  // The key algorithms ("ssh-ed25519", "ssh-rsa"…) of the keys known_hosts holds for the host.
  std::vector<std::string> known_key_types;
};

// The host-key algorithms to ask for, in order: ours, those whose keys are of a type in
// `known_key_types` first (as OpenSSH asks a host it knows), so that a server that has added
// a key of another type shows the one that is trusted. Each group keeps our order.
[[nodiscard]] std::vector<std::string> host_key_preference(
    const std::vector<std::string>& known_key_types);

// Applies the options; the SSH client's words when one of them is refused.
[[nodiscard]] Expected<void, std::string> apply_client_options(ssh_session session,
                                                               const ClientOptions& options);

// The key the server presented in the key exchange just done.
[[nodiscard]] Expected<PublicKey, std::string> server_host_key(ssh_session session);

// The public key of a libssh key, as its wire blob.
[[nodiscard]] Expected<PublicKey, std::string> public_key_of(ssh_key key);

}  // namespace brivex::ssh
