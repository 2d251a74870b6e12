// profiles.toml: reading, the exact written layout, and the one lock that orders every
// read-modify-write of the file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "profiles/profile.hpp"

namespace brivex::profiles {

// The list in file order. A missing file is the empty list; an unreadable file is Io;
// content that is not a valid profile list is ProfilesCorrupt, never a partial list.
[[nodiscard]] Result<std::vector<Profile>> parse_profiles(const std::filesystem::path& path);

// The first profile named `name` (byte for byte) in the data folder's profiles.toml.
[[nodiscard]] Result<Profile> load_profile(std::string_view name);

// The file text as written: "profile = []\n" for none, else one [[profile]] entry each.
[[nodiscard]] std::string render_profiles(const std::vector<Profile>& profiles);

// Rewrites the whole file through "profiles.toml.tmp" and a rename. Callers that read
// the list first hold a `ProfileStore::Lock` from the read to this call.
[[nodiscard]] Result<void> write_profiles_file(const std::filesystem::path& path,
                                               const std::vector<Profile>& profiles);

// Serialises the read-modify-write updates of profiles.toml within the process.
class ProfileStore {
 public:
  using Edit = std::function<Result<void>(std::vector<Profile>&)>;

  // Reads the list, lets `edit` change it, writes it back, all under the store's lock.
  // An error from the read or from `edit` leaves the file untouched. Answers the new list.
  [[nodiscard]] static Result<std::vector<Profile>> update(const std::filesystem::path& path,
                                                           const Edit& edit);

 private:
  static std::mutex& mutex();
};

}  // namespace brivex::profiles
