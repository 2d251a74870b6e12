// The known_hosts reader (the check, and the key types a host is known by) and the host-name
// rules. The input is the file's text; the names looked up are those of the first line's
// first host (so that matching lines are reached as easily as foreign ones), and the
// server's key is the first line's key when it reads, else a fixed Ed25519 key.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/public_key.hpp"

namespace {

using namespace brivex;
using namespace brivex::ssh;

const PublicKey& fixed_key() {
  static const PublicKey key =
      PublicKey::from_openssh(
          "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl")
          .value();
  return key;
}

// The first host of the first line, without the brackets and port of "[host]:port".
std::pair<std::string_view, std::uint16_t> first_host(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  text = text.substr(0, text.find_first_of(" \t"));
  text = text.substr(0, text.find(','));
  if (text.size() > 2 && text.front() == '[') {
    const auto close = text.find("]:");
    if (close != std::string_view::npos) {
      unsigned port = 0;
      for (char c : text.substr(close + 2)) {
        if (c < '0' || c > '9' || port > 65535) return {text.substr(1, close - 1), 0};
        port = port * 10 + static_cast<unsigned>(c - '0');
      }
      return {text.substr(1, close - 1), static_cast<std::uint16_t>(port)};
    }
  }
  return {text, 22};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto [host, port] = first_host(text);

  auto normalized = normalize_host(host);
  std::vector<std::string> names;
  if (normalized) {
    names = lookup_names(*normalized, port);
    FUZZ_CHECK(!names.empty());
    FUZZ_CHECK(normalize_host(*normalized).value() == *normalized);
    auto line = known_hosts_line(host, port, fixed_key());
    FUZZ_CHECK(line.has_value());
    // The line this program writes is one the reader accepts, for that server. (Not as the
    // file's first line: a host name may begin with U+FEFF, which the reader drops there as
    // the file's byte-order mark.)
    auto verdict = check_known_hosts("\n" + *line, names, fixed_key());
    FUZZ_CHECK(verdict.has_value() && *verdict == KnownHostsMatch::Accepted);
  } else {
    names = {std::string{host}};
  }
  (void)pending_key_id(host, port);

  PublicKey key = fixed_key();
  {
    auto rest = text.substr(0, text.find('\n'));
    const auto parts = fuzz::split(rest, ' ', 4);
    if (parts.size() >= 3) {
      if (auto k = PublicKey::from_openssh(parts[1], parts[2])) key = std::move(*k);
    }
  }
  auto verdict = check_known_hosts(text, names, key);
  if (!verdict) FUZZ_CHECK(!verdict.error().message().empty());
  // The key types a connect asks for first are those of the lines the check reads for the
  // server: none for an unknown host or a file the check refuses, the accepted key's among
  // them.
  const auto types = known_key_types(text, names);
  if (!verdict || *verdict == KnownHostsMatch::Unknown) FUZZ_CHECK(types.empty());
  if (verdict && *verdict != KnownHostsMatch::Unknown) FUZZ_CHECK(!types.empty());
  if (verdict && *verdict == KnownHostsMatch::Accepted) {
    FUZZ_CHECK(std::find(types.begin(), types.end(), key.algorithm()) != types.end());
  }
  return 0;
}
