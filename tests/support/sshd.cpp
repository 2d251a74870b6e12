#include "support/sshd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brivex::test {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::filesystem::path& output, bool own_group) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // `extra_env` entries replace inherited ones of the same name.
  auto overridden = [&](std::string_view entry) {
    for (const auto& e : extra_env) {
      auto name = e.substr(0, e.find('=') + 1);
      if (entry.substr(0, name.size()) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env_storage.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void stop(pid_t& pid, bool group) {
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(target, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

// The stat line of a process, or "" when the process has ended meanwhile: a process that
// exits between the listing of /proc and this read answers ESRCH, which an ifstream turns
// into an exception.
std::string process_stat(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 1024> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string run_program(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << argv[0] << " failed";
  }
  return out;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string SshServer::user() {
  passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "root";
}

SshServer::SshServer() : SshServer(Options{}) {}

SshServer::SshServer(Options options) {
  std::filesystem::create_directories("/run/sshd");
  run_program({"ssh-keygen", "-q", "-t", options.host_key_type, "-N", "", "-f",
               (dir_ / "host_key").string()});
  write_text(dir_ / "authorized_keys", "");
  port_ = free_port();
  std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " +
                       (dir_ / "host_key").string() + "\nAuthorizedKeysFile " +
                       (dir_ / "authorized_keys").string() + "\nPidFile " +
                       (dir_ / "sshd.pid").string() +
                       "\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "LogLevel VERBOSE\n";
  // The login shells get a home of their own: root's ~/.bashrc on the test machines starts
  // pyenv, seconds per shell under load, which the terminal cases would wait out. sshd takes
  // only the first SetEnv line, so a case's own SetEnv gets the home added to it.
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home);
  const std::string home_env = "HOME=" + home.string();
  bool set_env = false;
  for (const auto& line : options.extra_config) {
    if (line.starts_with("SetEnv ") && !set_env) {
      set_env = true;
      config += line.find("HOME=") == std::string::npos ? line + " " + home_env : line;
      config += "\n";
    } else {
      config += line + "\n";
    }
  }
  if (!set_env) config += "SetEnv " + home_env + "\n";
  write_text(dir_ / "sshd_config", config);
  std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f",
                                (dir_ / "sshd_config").string()};
  auto mounts = options.mounts;
  if (!options.login_shell.empty()) {
    mounts.push_back(passwd_with(dir_ / "passwd", "", options.login_shell));
  }
  if (!mounts.empty()) argv = with_mounts(mounts, argv);
  pid_ = spawn(argv, {}, log_file());
  for (int i = 0; i < 250 && !port_accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!port_accepts(port_)) ADD_FAILURE() << "sshd did not start:\n" << log();
}

SshServer::~SshServer() { stop(pid_); }

std::string SshServer::log() const { return read_text(log_file()); }

std::filesystem::path SshServer::make_key(const std::string& name, const std::string& type) {
  auto path = dir_ / name;
  run_program({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", path.string()});
  return path;
}

void SshServer::authorize(const std::filesystem::path& public_key_file) {
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << read_text(public_key_file);
}

void SshServer::add_host_key(const std::string& type) {
  const auto key = dir_ / ("host_key_" + type);
  run_program({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key.string()});
  std::ofstream{dir_ / "sshd_config", std::ios::app} << "HostKey " << key.string() << "\n";
  // sshd executes itself anew on SIGHUP, in the same process, and says so again once it
  // listens.
  const auto listening = [this] {
    std::size_t count = 0;
    const std::string text = log();
    for (auto at = text.find("Server listening"); at != std::string::npos;
         at = text.find("Server listening", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto before = listening();
  ::kill(pid_, SIGHUP);
  for (int i = 0; i < 250 && (listening() == before || !port_accepts(port_)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (listening() == before || !port_accepts(port_)) {
    ADD_FAILURE() << "sshd did not listen again:\n" << log();
  }
}

bool SshServer::kill_connections() const {
  const pid_t listener = std::stoi(read_text(dir_ / "sshd.pid"));
  const auto doomed = descendants(listener);
  for (pid_t pid : doomed) ::kill(pid, SIGKILL);
  return !doomed.empty();
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = process_stat(entry.path() / "stat");
    const auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

SshAgent::SshAgent() { start({}); }

SshAgent::SshAgent(const std::filesystem::path& askpass) {
  // Without a display the agent asks askpass only when told to.
  start({"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force"});
}

void SshAgent::start(const std::vector<std::string>& env) {
  pid_ =
      spawn({"/usr/bin/ssh-agent", "-D", "-a", socket().string()}, env, dir_ / "agent.log", true);
  for (int i = 0; i < 250 && !std::filesystem::exists(socket()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(socket())) ADD_FAILURE() << "ssh-agent did not start";
}

// The whole group: an askpass still waiting goes with its agent.
SshAgent::~SshAgent() { stop(pid_, true); }

void SshAgent::add(const std::filesystem::path& private_key) { add(private_key, false); }

void SshAgent::add_confirmed(const std::filesystem::path& private_key) { add(private_key, true); }

void SshAgent::add(const std::filesystem::path& private_key, bool confirmed) {
  std::vector<std::string> argv = {"/usr/bin/ssh-add"};
  if (confirmed) argv.emplace_back("-c");
  argv.push_back(private_key.string());
  pid_t pid = spawn(argv, {"SSH_AUTH_SOCK=" + socket().string()}, dir_ / "ssh-add.log");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "ssh-add failed: " << read_text(dir_ / "ssh-add.log");
  }
}

std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, "#!/bin/sh\n" + std::string{body} + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::filesystem::path add_agent_key(SshServer& server, SshAgent& agent) {
  auto key = server.make_key("id_ed25519", "ed25519");
  server.authorize(key.string() + ".pub");
  agent.add(key);
  return key;
}

}  // namespace brivex::test
