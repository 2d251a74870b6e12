// The program's own known_hosts file: the host-name rules, the reader that decides whether a
// server's host key is trusted, and the writer that appends one trusted key per line.
//
// The file holds lines "<hosts> <algorithm> <base64 blob> [comment…]"; hosts is a list of
// names separated by ",", each a bare host (port 22 only) or "[host]:port". Hashed names,
// markers, wildcards and negations are not supported: a line using them is invalid, and any
// invalid line makes every check fail until the file is repaired.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "ssh/public_key.hpp"

namespace brivex::ssh {

// The host with ASCII A–Z lower-cased, or KnownHosts "Nombre de host no válido" when it is
// empty, not UTF-8, or holds White_Space, a control character (U+0000–U+001F, U+007F–U+009F)
// or one of ",#|[]*?@!". Nothing is trimmed.
[[nodiscard]] Result<std::string> normalize_host(std::string_view host);

// The names a server at `host` (already normalised) and `port` is known under, in look-up
// order: {host, "[host]:22"} for port 22, {"[host]:port"} for any other port.
[[nodiscard]] std::vector<std::string> lookup_names(std::string_view host, std::uint16_t port);

enum class HostKeyVerdict : std::uint8_t {
  Unknown,  // no line names the host
  Changed,  // lines name the host, none carries the server's key
};

// Why a server key was refused although the check itself worked.
struct HostKeyOutcome {
  HostKeyVerdict kind;
  std::string fingerprint;  // of `key`, "SHA256:…"
  PublicKey key;            // the key the server offered
};

enum class KnownHostsMatch : std::uint8_t { Accepted, Unknown, Changed };

// Reads the text of a known_hosts file (valid UTF-8; a leading byte-order mark is dropped)
// and decides on `server_key` for a server known under `names`. Every line is checked, also
// after a match; the first invalid one yields KnownHosts
// "known_hosts tiene una línea no válida (línea N)", N counting every line from 1.
[[nodiscard]] Result<KnownHostsMatch> check_known_hosts(std::string_view text,
                                                        const std::vector<std::string>& names,
                                                        const PublicKey& server_key);

// The key algorithms ("ssh-ed25519", "ssh-rsa"…) of the entries naming a server known under
// `names`, in the file's order, each once; none when a line is invalid.
[[nodiscard]] std::vector<std::string> known_key_types(std::string_view text,
                                                       const std::vector<std::string>& names);

// The same for a server at `host` (as the profile stores it) and `port`, from the file at
// `known_hosts_path`, read afresh: what the host-key algorithms a connect asks for are
// ordered by. None when nothing names the server, and when the host, the file or a line is
// not valid (the host-key check reports those).
[[nodiscard]] std::vector<std::string> known_key_types(
    std::string_view host, std::uint16_t port, const std::filesystem::path& known_hosts_path);

struct HostKeyAccepted {};

// The three ways a host-key check ends: the key is trusted; it is refused because the host
// is unknown or its key changed; or the check itself failed.
using HostKeyCheck = std::variant<HostKeyAccepted, HostKeyOutcome, AppError>;

// The whole check of the key a server at `host` (as the profile stores it) and `port`
// presented, against the file at `known_hosts_path`, read afresh; a missing file knows no
// host and is not created. Host certificates are refused.
[[nodiscard]] HostKeyCheck check_server_key(std::string_view host, std::uint16_t port,
                                            const std::filesystem::path& known_hosts_path,
                                            const PublicKey& server_key);

// The line that trusts `key` for `host` and `port`: "host ALG BASE64\n" for port 22,
// "[host]:port ALG BASE64\n" otherwise, with the host normalised.
[[nodiscard]] Result<std::string> known_hosts_line(std::string_view host, std::uint16_t port,
                                                   const PublicKey& key);

// Appends `line` to the file at `path`, creating the file (0600) and its folders (0700) when
// missing, with a line feed before it when the file does not end in one. The piece goes out
// in one replacement of the whole file through the atomic writer (so a killed writer never
// leaves a torn line); appends of this process never interleave. Any
// failure is KnownHosts "Error al escribir known_hosts: …".
[[nodiscard]] Result<void> append_known_host(const std::filesystem::path& path,
                                             std::string_view line);

// The id a refused key is parked under: the host with ASCII A–Z lower-cased (nothing else
// changed or checked), ":" and the port.
[[nodiscard]] std::string pending_key_id(std::string_view host, std::uint16_t port);

}  // namespace brivex::ssh
