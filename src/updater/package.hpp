// The downloaded package: what kind it is, the installer inside a zip, the private folder it
// is written to, and the start of the installer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brivex::updater {

// The whole package is held in memory: nothing larger is accepted.
inline constexpr std::uint64_t kMaxPackageBytes = 512ULL * 1024 * 1024;

enum class PackageKind { Executable, Script, Zip, Unknown };

// An ELF executable, a "#!" script, a zip archive, by their first bytes.
[[nodiscard]] PackageKind package_kind(std::span<const std::uint8_t> bytes) noexcept;

// The first file of a zip archive that is an executable or a script, uncompressed (stored
// or deflated, CRC checked). Names inside the archive are never used as paths.
[[nodiscard]] Expected<std::vector<std::uint8_t>, std::string> installer_from_zip(
    std::span<const std::uint8_t> zip);

// The installer of a package: the package itself, or the one inside its zip.
[[nodiscard]] Expected<std::vector<std::uint8_t>, std::string> installer_of(
    std::vector<std::uint8_t> package);

// Writes the installer, executable by its owner only, into a new private folder (0700, an
// unpredictable name) under `parent`; returns the file's path.
[[nodiscard]] Expected<std::filesystem::path, std::string> stage_installer(
    std::span<const std::uint8_t> installer, const std::filesystem::path& parent);

// The installer's arguments for a quiet update: "/S", "/UPDATE", "/R", "/ARGS", then the
// running program's own arguments (without its path), each as one argument.
[[nodiscard]] std::vector<std::string> installer_arguments(
    const std::vector<std::string>& program_arguments);

// Starts `program` with `arguments` (no shell); only standard input, output and error are
// passed on. The process id of the installer.
[[nodiscard]] Expected<pid_t, std::string> start_installer(
    const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace brivex::updater
