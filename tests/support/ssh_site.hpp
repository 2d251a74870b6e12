// Connecting to the loopback sshd of the tests: session settings that use a test agent, and
// the user's trust of the server's host key, written from its key file without a connect.
// Header only: it needs the SSH library, which only the tests that connect link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "ssh/known_hosts.hpp"
#include "ssh/public_key.hpp"
#include "ssh/session_manager.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace brivex::test {

[[nodiscard]] inline ssh::ConnectSettings agent_settings(const SshAgent& agent) {
  ssh::ConnectSettings settings;
  settings.agent_socket = [socket = agent.socket()]() -> std::optional<std::filesystem::path> {
    return socket;
  };
  return settings;
}

// Appends the known_hosts line for `host`:`port` with the server's host key (call under
// ASSERT_NO_FATAL_FAILURE).
inline void trust_server_key(const SshServer& server, const std::string& host, std::uint16_t port,
                             const std::filesystem::path& known_hosts) {
  std::istringstream words(read_text(server.host_public_key()));
  std::string algorithm, base64;
  words >> algorithm >> base64;
  auto key = ssh::PublicKey::from_openssh(algorithm, base64);
  ASSERT_TRUE(key) << key.error();
  auto line = ssh::known_hosts_line(host, port, *key);
  ASSERT_TRUE(line) << line.error().debug();
  ASSERT_TRUE(ssh::append_known_host(known_hosts, *line));
}

}  // namespace brivex::test
