#include "updater/pass.hpp"

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"
#include "updater/progress.hpp"

namespace brivex::updater {
namespace {

// The manifest is small; anything much larger is not one.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1024} * 1024;

}  // namespace

PassResult run_update_pass(const UpdaterSettings& settings, const PassHooks& hooks) {
  hooks.publish(UpdateStatus::checking());
  const auto failed = [&](std::string error) {
    hooks.report(error);
    hooks.publish(UpdateStatus::offline());
    return PassResult{PassResult::End::Failed, std::move(error), 0};
  };

  // The updater: its endpoint and key.
  const auto endpoint = https_endpoint(settings.endpoint);
  if (!endpoint) return failed("the update endpoint is not an https address");
  const auto key = decode_public_key(settings.public_key);
  if (!key) return failed(key.error());

  // Is there a newer version?
  const auto manifest = http_get(settings.http, {.url = *endpoint,
                                                 .accept = "application/json",
                                                 .max_bytes = kMaxManifestBytes,
                                                 .on_chunk = {}});
  if (!manifest) return failed(manifest.error());
  const std::string_view body(reinterpret_cast<const char*>(manifest->data()), manifest->size());
  auto update = read_manifest(body, settings.running_version);
  if (!update) return failed(update.error());
  if (!*update) {
    hooks.publish(UpdateStatus::up_to_date());
    return {PassResult::End::UpToDate, {}, 0};
  }
  const std::string version = (*update)->version;

  // The package, with its progress.
  hooks.publish(UpdateStatus::downloading(version, std::nullopt));
  std::optional<ProgressTracker> progress;
  auto package = http_get(
      settings.http, {.url = (*update)->url,
                      .accept = "application/octet-stream",
                      .max_bytes = kMaxPackageBytes,
                      .on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
                        if (!progress) progress.emplace(total);
                        if (progress->add(chunk)) {
                          hooks.publish(UpdateStatus::downloading(version, progress->percent()));
                        }
                      }});
  if (!package) return failed(package.error());
  hooks.publish(UpdateStatus::installing(version));

  if (auto checked = verify_signature(*key, (*update)->signature, *package); !checked) {
    return failed(checked.error());
  }
  auto installer = installer_of(std::move(*package));
  if (!installer) return failed(installer.error());
  const auto staged = stage_installer(*installer, settings.temp_folder);
  if (!staged) return failed(staged.error());
  const auto started = start_installer(*staged, installer_arguments(settings.arguments));
  if (!started) {
    std::error_code ignored;
    std::filesystem::remove_all(staged->parent_path(), ignored);
    return failed(started.error());
  }
  return {PassResult::End::InstallerStarted, {}, *started};
}

}  // namespace brivex::updater
