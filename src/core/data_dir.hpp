// The data folder: `brivex` in the user's roaming folder. The first call that finds it
// missing copies the first older folder that exists ("tolvar", then "marlo") into it.
// Nothing is cached: every call resolves, migrates if needed and creates anew.
#pragma once

#include <filesystem>
#include <system_error>

#include "core/app_error.hpp"

namespace brivex {

[[nodiscard]] Result<std::filesystem::path> data_dir();

// Copies the tree `source` into `target` (created 0700 if missing). Links to files are
// followed; a link to a folder is copied like a file, which fails, and so does anything
// that is not a regular file (a pipe, a device).
[[nodiscard]] std::error_code copy_dir_recursive(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

}  // namespace brivex
