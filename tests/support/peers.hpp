// The peers users have that are not OpenSSH's: dropbear and tinysshd (under tcpserver) as
// servers, gpg-agent as the agent, busybox's tools. The servers run in a mount namespace of
// their own (mounts.hpp) where the test user's home and login shell are the fixture's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace brivex::test {

// The login shells a server may hand a command line to ("<shell> -c <line>"), each as the
// words that start it: bash, dash, busybox's ash, tcsh, csh and fish.
[[nodiscard]] std::vector<std::vector<std::string>> login_shells();

// A folder holding a link to busybox for each of its applets, `sh` included.
[[nodiscard]] std::filesystem::path busybox_applets(const std::filesystem::path& folder);

// dropbear or tinysshd on 127.0.0.1 on a free port, the test user's home a folder of its
// own mounted on /home (tinysshd refuses a home below a folder others may write, as /tmp).
class ForeignServer {
 public:
  enum class Program { Dropbear, Tinysshd };
  struct Options {
    Program program = Program::Dropbear;
    // dropbear: the host-key types it offers (ed25519, ecdsa, rsa); tinysshd has its own.
    std::vector<std::string> host_key_types{"ed25519"};
    std::string login_shell = "/bin/bash";
    // PATH of the sessions (dropbear hands on its own environment; tinysshd sets its own).
    std::string path{};
  };

  explicit ForeignServer(Options options);
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;
  ~ForeignServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string log() const;
  // Adds `public_key_file`'s line to the user's ~/.ssh/authorized_keys.
  void authorize(const std::filesystem::path& public_key_file);
  // Makes an ed25519 key pair "<folder>/<name>", authorises it and returns the private key.
  std::filesystem::path make_authorized_key(const std::string& name);

 private:
  TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// gpg-agent with its ssh support, holding one ed25519 authentication key made by gpg.
class GpgAgent {
 public:
  GpgAgent();
  GpgAgent(const GpgAgent&) = delete;
  GpgAgent& operator=(const GpgAgent&) = delete;
  ~GpgAgent();
  [[nodiscard]] std::filesystem::path socket() const { return socket_; }
  // The key's OpenSSH public line in a file, for authorized_keys.
  [[nodiscard]] std::filesystem::path public_key() const { return dir_ / "gpg_ssh.pub"; }

 private:
  TempDir dir_;
  std::filesystem::path home_ = dir_ / "gnupg";
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace brivex::test
