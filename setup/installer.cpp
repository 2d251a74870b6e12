#include "setup/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

// The package's bytes, placed in the executable by payload.S.
extern "C" const std::uint8_t brivex_installer_payload[];
extern "C" const std::uint8_t brivex_installer_payload_end[];

namespace brivex::setup {
namespace {

constexpr std::string_view kShell = "/bin/sh";
// A shell reports a death by signal n as the exit code 128 + n.
constexpr int kSignalBase = 128;
constexpr int kCancelled = 1;
constexpr int kFailed = 2;

std::string prepare_failed(int err) {
  return "No se pudo preparar la instalación: " + errno_text(err);
}
std::string start_failed(int err) { return "No se pudo iniciar el instalador: " + errno_text(err); }

// Removes the file and its folder on every way out.
struct Staging {
  std::filesystem::path folder;
  std::filesystem::path file;
  ~Staging() {
    if (!file.empty()) ::unlink(file.c_str());
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
};

Expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(prepare_failed(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Written, closed and only then started: no descriptor of ours stays open on it.
Expected<void, std::string> write_package(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> package) {
  platform::UniqueFd fd{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (!fd) return fail(prepare_failed(errno));
  auto written = write_all(fd.get(), package);
  if (written && ::fchmod(fd.get(), 0700) != 0) written = fail(prepare_failed(errno));
  if (const int err = fd.close(); err != 0 && written) written = fail(prepare_failed(err));
  return written;
}

// Through the shell, so that a temporary folder mounted noexec does not stop it; only the
// standard streams are passed on.
Expected<int, std::string> start_and_wait(const std::filesystem::path& path) {
  std::vector<std::string> words{std::string{kShell}, path.string(), "/S", "/R"};
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return fail(start_failed(err));
  }
  pid_t pid = 0;
  int result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (result == 0) {
    result = ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return fail(start_failed(result));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(start_failed(errno));
  }
  return status;
}

}  // namespace

std::span<const std::uint8_t> installer_payload() noexcept {
  return {brivex_installer_payload, brivex_installer_payload_end};
}

std::string package_file_name(std::uint32_t pid) {
  return "brivex-" + std::string{PAYLOAD_VERSION} + "-" + std::to_string(pid) + "-setup.sh";
}

std::optional<std::string> outcome_text(int wait_status) {
  int code = 0;
  if (WIFEXITED(wait_status)) {
    code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    code = kSignalBase + WTERMSIG(wait_status);
  } else {
    code = wait_status;
  }
  switch (code) {
    case 0: return std::nullopt;
    case kCancelled:
      return "La instalación se canceló. Cierra Brivex si está abierto y vuelve a intentarlo.";
    case kFailed: return "El instalador se detuvo por un error. Vuelve a intentarlo.";
    default:
      return "El instalador terminó con el código " +
             std::to_string(static_cast<std::int32_t>(code)) + ".";
  }
}

Expected<void, std::string> run_package(std::span<const std::uint8_t> package,
                                        const std::filesystem::path& temp_folder) {
  Staging staging;
  std::string folder = (temp_folder / "brivex-setup-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return fail(prepare_failed(errno));
  staging.folder = folder;
  const auto path = staging.folder / package_file_name(static_cast<std::uint32_t>(::getpid()));
  staging.file = path;
  if (auto written = write_package(path, package); !written) return written;
  auto status = start_and_wait(path);
  // Gone before the result is looked at.
  ::unlink(path.c_str());
  ::rmdir(staging.folder.c_str());
  staging.file.clear();
  staging.folder.clear();
  if (!status) return fail(std::move(status.error()));
  if (auto text = outcome_text(*status)) return fail(std::move(*text));
  return {};
}

Expected<void, std::string> run_installer() {
  return run_package(installer_payload(), platform::temp_folder());
}

}  // namespace brivex::setup
