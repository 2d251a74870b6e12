// What a session told by apply_client_options offers a server, read off the wire: the
// client's first key-exchange message, caught on the other end of a socket pair. And the
// host key read back from libssh's form against OpenSSH's own files.
#include "ssh/client_options.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "ssh/handles.hpp"
#include "ssh/openssh_tools.hpp"
#include "support/agent_socket.hpp"
#include "support/temp_dir.hpp"

namespace brivex::ssh {
namespace {

constexpr std::uint8_t kKexInit = 20;
constexpr std::size_t kCookie = 16;

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Plays a server up to the client's KEXINIT: its name-lists, in the message's order.
std::vector<std::string> client_kexinit(int fd) {
  const std::string banner = "SSH-2.0-OptionsTest\r\n";
  if (!test::write_all(fd, banner)) return {};
  std::string line, c;
  while (test::read_exact(fd, c, 1) && c != "\n") line += c;  // the client's identification
  std::string header, rest;
  if (!test::read_exact(fd, header, 4)) return {};
  if (!test::read_exact(fd, rest, u32_at(header, 0))) return {};
  const std::size_t padding = static_cast<std::uint8_t>(rest[0]);
  const std::string payload = rest.substr(1, rest.size() - 1 - padding);
  if (payload.empty() || static_cast<std::uint8_t>(payload[0]) != kKexInit) return {};
  std::vector<std::string> lists;
  std::size_t at = 1 + kCookie;
  for (int i = 0; i < 10 && at + 4 <= payload.size(); ++i) {
    const auto n = u32_at(payload, at);
    lists.push_back(payload.substr(at + 4, n));
    at += 4 + n;
  }
  return lists;
}

// The name-lists of the first KEXINIT of a session told `options` (its socket aside).
std::vector<std::string> offered(ClientOptions options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  SessionHandle session{ssh_new()};
  if (!session) return {};
  options.fd = pair[0];
  auto applied = apply_client_options(session.get(), options);
  if (!applied) {
    ADD_FAILURE() << applied.error();
    ::close(pair[0]);
    ::close(pair[1]);
    return {};
  }
  auto connecting = std::async(std::launch::async, [&] { return ssh_connect(session.get()); });
  auto lists = client_kexinit(pair[1]);
  ::close(pair[1]);  // the "server" goes: the connect fails
  EXPECT_NE(connecting.get(), SSH_OK);
  return lists;
}

TEST(ClientOptions, TheFirstKeyExchangeOffersOurAlgorithmsInOrder) {
  const auto lists = offered({-1, "example.test", "alguien", {}});
  const std::string ciphers =
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  const std::string macs =
      "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
  const std::string compression = "none,zlib,zlib@openssh.com";
  const std::vector<std::string> expected = {
      // libssh adds the client's two markers itself.
      "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
      "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
      "ext-info-c,kex-strict-c-v00@openssh.com",
      // No certificate algorithms before the keys.
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
      "rsa-sha2-256,ssh-rsa",
      ciphers,
      ciphers,
      macs,
      macs,
      compression,
      compression,
      "",
      "",
  };
  EXPECT_EQ(lists, expected);
}

// A host known_hosts knows is asked first for the host-key algorithms of the key types it is
// known by, each group in our order, as OpenSSH asks: a server that has added a key of
// another type then shows the trusted one.
TEST(ClientOptions, AKnownHostIsAskedFirstForTheKeyTypesItIsKnownBy) {
  struct Case {
    std::vector<std::string> known;
    std::string host_keys;
  };
  const std::vector<Case> cases = {
      {{},
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
       "rsa-sha2-256,ssh-rsa"},
      {{"ssh-ed25519"},
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
       "rsa-sha2-256,ssh-rsa"},
      {{"ecdsa-sha2-nistp256"},
       "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
       "rsa-sha2-256,ssh-rsa"},
      // An RSA key signs with any of the three.
      {{"ssh-rsa"},
       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
       "ecdsa-sha2-nistp521"},
      {{"ssh-rsa", "ecdsa-sha2-nistp521"},
       "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,"
       "ecdsa-sha2-nistp384"},
      // A type we never ask for changes nothing.
      {{"ssh-dss"},
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
       "rsa-sha2-256,ssh-rsa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_keys);
    const auto lists = offered({-1, "example.test", "alguien", c.known});
    ASSERT_GE(lists.size(), 2u);
    EXPECT_EQ(lists[1], c.host_keys);
  }
}

TEST(ClientOptions, TheHostKeyReadsBackAsTheSameBlob) {
  test::TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    const auto path = test::make_key(dir / type, type, "comment");
    const auto line = test::read_public_key_line(path.string() + ".pub");
    ssh_key raw = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file((path.string() + ".pub").c_str(), &raw), SSH_OK);
    const KeyHandle key{raw};
    auto read = public_key_of(key.get());
    ASSERT_TRUE(read) << read.error();
    auto expected = PublicKey::from_openssh(line.algorithm, line.base64);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(read->blob(), expected->blob());
    EXPECT_EQ(read->fingerprint(), test::keygen_fingerprint(path.string() + ".pub"));
  }
}

}  // namespace
}  // namespace brivex::ssh
