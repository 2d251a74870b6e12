#include "commands/profile_commands.hpp"

#include <algorithm>
#include <string_view>

#include "core/data_dir.hpp"
#include "core/unicode.hpp"
#include "mcp/approval_recheck.hpp"
#include "profiles/store.hpp"

namespace brivex::commands {

namespace {

constexpr std::size_t kMaxServices = 20;
constexpr std::size_t kMaxServiceName = 128;
constexpr std::size_t kMaxAssistantUser = 32;

Result<std::filesystem::path> profiles_path() {
  return data_dir().transform(
      [](const std::filesystem::path& folder) { return folder / "profiles.toml"; });
}

// The page's form of the stored list.
Json listed(const std::vector<profiles::Profile>& list) { return profiles::to_json(list); }

std::string trimmed(std::string_view text) { return std::string{trim(text)}; }

bool in_range(char c, char first, char last) { return c >= first && c <= last; }

bool service_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return in_range(c, 'A', 'Z') || in_range(c, 'a', 'z') || in_range(c, '0', '9') || c == '-' ||
           c == '.' || c == ':' || c == '@' || c == '_';
  });
}

bool assistant_user_ok(std::string_view user) {
  if (user.size() > kMaxAssistantUser) return false;
  if (!(in_range(user.front(), 'a', 'z') || user.front() == '_')) return false;
  return std::all_of(user.begin() + 1, user.end(), [](char c) {
    return in_range(c, 'a', 'z') || in_range(c, '0', '9') || c == '_' || c == '-';
  });
}

// The first failing check of `profile` about to be stored next to `others`, as the text of
// its InvalidProfile error.
std::optional<std::string> profile_fault(const profiles::Profile& profile,
                                         const std::vector<profiles::Profile>& others) {
  const std::string name = trimmed(profile.name);
  if (name.empty()) return "El nombre no puede estar vacío";
  if (is_blank(profile.host)) return "El host no puede estar vacío";
  if (is_blank(profile.user)) return "El usuario no puede estar vacío";
  if (profile.port == 0) return "El puerto debe estar entre 1 y 65535";
  const std::string folded = to_lower(name);
  for (const auto& other : others) {
    if (to_lower(trim(other.name)) == folded) return "Ya existe un perfil llamado \"" + name + "\"";
  }
  if (profile.services.size() > kMaxServices) {
    return "Máximo " + std::to_string(kMaxServices) + " servicios";
  }
  for (auto it = profile.services.begin(); it != profile.services.end(); ++it) {
    if (!service_name_ok(*it)) return "Nombre de servicio no válido: " + *it;
    if (std::find(profile.services.begin(), it, *it) != it) return "Servicio repetido: " + *it;
  }
  if (profile.mcp_user) {
    const std::string user = trimmed(*profile.mcp_user);
    if (!user.empty() && !assistant_user_ok(user)) return "Usuario para Claude no válido: " + user;
  }
  return std::nullopt;
}

// What is stored of a profile that passed the checks.
profiles::Profile stored_record(const profiles::Profile& profile) {
  profiles::Profile record = profile;
  record.name = trimmed(profile.name);
  record.host = trimmed(profile.host);
  record.user = trimmed(profile.user);
  record.mcp_user.reset();
  if (profile.mcp_user && !is_blank(*profile.mcp_user))
    record.mcp_user = trimmed(*profile.mcp_user);
  return record;
}

bool same_host(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return in_range(c, 'A', 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether storing `next` in place of `previous` changes how the assistant reaches the server.
bool assistant_access_changed(const profiles::Profile& previous, const profiles::Profile& next) {
  return previous.name != next.name || !same_host(previous.host, next.host) ||
         previous.port != next.port || mcp::mcp_login_user(previous) != mcp::mcp_login_user(next) ||
         (previous.mcp_enabled && !next.mcp_enabled) ||
         (previous.allow_elevated && !next.allow_elevated);
}

// Stops the telemetry, closes the terminals and both connections, and withdraws the
// profile from the assistant.
void end_everything_of(const std::string& name, Arrival arrival, ssh::SessionManager& sessions,
                       telemetry::TelemetryManager& telemetry, mcp::McpServer& mcp) {
  telemetry.stop(name, arrival.sequence);
  disconnect_profile(sessions, name);
  mcp.withdraw(name);
}

}  // namespace

void disconnect_profile(ssh::SessionManager& sessions, const std::string& name) {
  sessions.close_terminals_of(name);
  sessions.remove(name, false);
  sessions.remove(name, true);
}

CommandResult list_profiles(shell::AppHandle) {
  co_return profiles_path().and_then(profiles::parse_profiles).transform(listed);
}

CommandResult save_profile(shell::AppHandle, profiles::Profile profile,
                           std::optional<std::string> original_name,
                           State<ssh::SessionManager> sessions, State<mcp::McpServer> mcp) {
  auto path = profiles_path();
  if (!path) co_return fail(path.error());
  std::optional<profiles::Profile> previous;
  std::optional<profiles::Profile> record;
  auto list = profiles::ProfileStore::update(
      *path, [&](std::vector<profiles::Profile>& stored) -> Result<void> {
        auto place = stored.end();
        if (original_name) {
          place = std::find_if(stored.begin(), stored.end(),
                               [&](const auto& p) { return p.name == *original_name; });
          if (place == stored.end()) return fail(AppError::profile_not_found(*original_name));
        }
        std::vector<profiles::Profile> others;
        for (auto it = stored.begin(); it != stored.end(); ++it) {
          if (it != place) others.push_back(*it);
        }
        if (auto fault = profile_fault(profile, others)) {
          return fail(AppError::invalid_profile(std::move(*fault)));
        }
        record = stored_record(profile);
        if (place == stored.end()) {
          stored.push_back(*record);
        } else {
          previous = std::move(*place);
          *place = *record;
        }
        return {};
      });
  if (!list) co_return fail(list.error());
  if (previous && assistant_access_changed(*previous, *record)) {
    sessions->remove(previous->name, true);
    mcp->withdraw(previous->name);
  }
  co_return listed(*list);
}

CommandResult delete_profile(shell::AppHandle, std::string name, Arrival arrival,
                             State<ssh::SessionManager> sessions,
                             State<telemetry::TelemetryManager> telemetry,
                             State<mcp::McpServer> mcp) {
  // Whatever runs under the name ends even when the name is not stored.
  end_everything_of(name, arrival, *sessions, *telemetry, *mcp);
  auto erase = [&](std::vector<profiles::Profile>& stored) -> Result<void> {
    auto it =
        std::find_if(stored.begin(), stored.end(), [&](const auto& p) { return p.name == name; });
    if (it == stored.end()) return fail(AppError::profile_not_found(name));
    stored.erase(it);
    return {};
  };
  co_return profiles_path()
      .and_then([&](const std::filesystem::path& path) {
        return profiles::ProfileStore::update(path, erase);
      })
      .transform(listed);
}

CommandResult disconnect(shell::AppHandle, std::string name, Arrival arrival,
                         State<ssh::SessionManager> sessions,
                         State<telemetry::TelemetryManager> telemetry, State<mcp::McpServer> mcp) {
  end_everything_of(name, arrival, *sessions, *telemetry, *mcp);
  co_return Json();
}

}  // namespace brivex::commands
