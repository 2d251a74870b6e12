// A server of the tests in a mount namespace of its own, for sessions that need another
// login shell, another home or another file of the system: a copy of /etc/passwd (and any
// other file a case names) is mounted over the real one there. Nothing of the machine
// changes, and the server reads the user's entry as it reads any other.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brivex::test {

// `target` shows `source` in the namespace (a bind mount over an existing file or folder).
struct Mount {
  std::filesystem::path source;
  std::filesystem::path target;
};

// The command that runs `argv` in a mount namespace of its own with `mounts` in place
// (unshare, then sh, then exec: the process is argv's program, with the same id).
[[nodiscard]] std::vector<std::string> with_mounts(const std::vector<Mount>& mounts,
                                                   const std::vector<std::string>& argv);

// A copy of /etc/passwd in `file` whose entry for the test user has `home` and `shell` in
// place of its own (each left as it is when empty); the mount that puts it in place.
[[nodiscard]] Mount passwd_with(const std::filesystem::path& file, const std::string& home,
                                const std::string& shell);

}  // namespace brivex::test
