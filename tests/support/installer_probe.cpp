#include "support/installer_probe.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace brivex::test {

std::string probe_script(const std::filesystem::path& record, std::size_t size) {
  const std::string base = record.string();
  // find lists the shell's descriptors from a child of its own and writes the list itself:
  // no redirection of the shell's is in force then (dash keeps a saved copy of a redirected
  // descriptor while one is). The shell holds the script open on a descriptor of its own.
  std::string text =
      "#!/bin/sh\n"
      "printf '%s\\0' \"$@\" > '" +
      base +
      ".args'\n"
      "find /proc/$$/fd -mindepth 1 -maxdepth 1 -fprintf '" +
      base +
      ".fds.part' '%f %l\\n'\n"
      "mv '" +
      base + ".fds.part' '" + base + ".fds'\n";
  if (text.size() + 3 < size) text += "# " + std::string(size - text.size() - 3, 'x') + "\n";
  return text;
}

std::optional<ProbeRecord> read_probe_record(const std::filesystem::path& record) {
  const auto fds = std::filesystem::path(record.string() + ".fds");
  if (!std::filesystem::exists(fds)) return std::nullopt;
  ProbeRecord probe;
  const std::string args = read_text(record.string() + ".args");
  for (std::size_t at = 0; at < args.size();) {
    const auto end = args.find('\0', at);
    probe.arguments.push_back(args.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::istringstream lines(read_text(fds));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    probe.descriptors.emplace_back(std::stoi(line.substr(0, space)),
                                   space == std::string::npos ? "" : line.substr(space + 1));
  }
  return probe;
}

std::vector<std::pair<int, std::string>> inherited_descriptors(
    const ProbeRecord& record, const std::filesystem::path& script) {
  std::error_code ec;
  const auto own = std::filesystem::canonical(script, ec).string();
  std::vector<std::pair<int, std::string>> inherited;
  for (const auto& [fd, target] : record.descriptors) {
    if (fd > 2 && target != own) inherited.emplace_back(fd, target);
  }
  return inherited;
}

std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace brivex::test
