// The package the installer carries, and its run: written into a private folder, started
// quietly, waited for, removed; its exit code turned into the page's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/version.hpp"

namespace brivex::setup {

// The version of the program inside the package: the project's own.
inline constexpr std::string_view PAYLOAD_VERSION = brivex::kVersion;

// The package as built with this program, read-only data of the executable.
[[nodiscard]] std::span<const std::uint8_t> installer_payload() noexcept;

// "brivex-{PAYLOAD_VERSION}-{pid}-setup.sh".
[[nodiscard]] std::string package_file_name(std::uint32_t pid);

// The page's text for the package's end: none for exit code 0. `wait_status` is what
// waitpid reported; a death by signal n counts as exit code 128 + n.
[[nodiscard]] std::optional<std::string> outcome_text(int wait_status);

// Writes `package` into a new private folder under `temp_folder`, starts it through /bin/sh
// with "/S" "/R", waits for it without a time limit and removes the file and the folder
// before looking at the result. Success, or the page's text.
[[nodiscard]] Expected<void, std::string> run_package(std::span<const std::uint8_t> package,
                                                      const std::filesystem::path& temp_folder);

// run_package of the carried package in the user's temporary folder.
[[nodiscard]] Expected<void, std::string> run_installer();

}  // namespace brivex::setup
