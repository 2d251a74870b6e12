#include "support/mounts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/temp_dir.hpp"

namespace brivex::test {

std::vector<std::string> with_mounts(const std::vector<Mount>& mounts,
                                     const std::vector<std::string>& argv) {
  // sh's own arguments carry the paths: "$1" "$2" for the first mount, and so on.
  std::string script;
  std::vector<std::string> words;
  for (const auto& mount : mounts) {
    const auto n = words.size();
    script +=
        "mount --bind \"$" + std::to_string(n + 1) + "\" \"$" + std::to_string(n + 2) + "\" && ";
    words.push_back(mount.source.string());
    words.push_back(mount.target.string());
  }
  script += "shift " + std::to_string(words.size()) + " && exec \"$@\"";
  std::vector<std::string> command{
      "/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", script, "sh"};
  command.insert(command.end(), words.begin(), words.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

Mount passwd_with(const std::filesystem::path& file, const std::string& home,
                  const std::string& shell) {
  const std::string uid = std::to_string(::getuid());
  std::istringstream lines(read_text("/etc/passwd"));
  std::string out;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() == 7 && fields[2] == uid && !found) {
      found = true;
      if (!home.empty()) fields[5] = home;
      if (!shell.empty()) fields[6] = shell;
      line.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
    }
    out += line + "\n";
  }
  if (!found) ADD_FAILURE() << "no /etc/passwd entry for uid " << uid;
  write_text(file, out);
  return {file, "/etc/passwd"};
}

}  // namespace brivex::test
