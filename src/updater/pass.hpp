// One update pass: check the manifest, download the newer package with progress, verify its
// signature, stage and start its installer. Blocking; free of the window layer, which
// receives the phases through `publish`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/http.hpp"
#include "updater/status.hpp"

namespace brivex::updater {

struct UpdaterSettings {
  std::string endpoint;    // an https address
  std::string public_key;  // the base64 minisign public key
  std::string running_version;
  std::vector<std::string> arguments;  // the program's own arguments, without its path
  HttpSettings http;
  std::filesystem::path temp_folder;  // where the private folder of the installer goes
};

struct PassResult {
  enum class End { UpToDate, Failed, InstallerStarted } end = End::Failed;
  std::string error;  // Failed: the facility's text
  pid_t installer = 0;
};

struct PassHooks {
  std::function<void(const UpdateStatus&)> publish;
  std::function<void(const std::string& error)> report;  // once, for a failed pass
};

// Publishes checking, then upToDate; or downloading (null, then each new percent) and
// installing. A failure is reported, then published as offline. Nothing is published after
// the installer has started: the caller ends the process.
[[nodiscard]] PassResult run_update_pass(const UpdaterSettings& settings, const PassHooks& hooks);

}  // namespace brivex::updater
