// The assistant's own SSH connections: the profiles open to it, the live connection it may
// reuse, and the connect that opens one for a tool call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "mcp/server_state.hpp"
#include "profiles/profile.hpp"
#include "ssh/connection.hpp"

namespace brivex::mcp {

inline constexpr std::string_view kNotAvailable = "server not available to Claude";
inline constexpr std::string_view kHostKeyNotConfirmed =
    "host key not confirmed: connect once from Brivex first";
inline constexpr std::string_view kDisconnected = "cancelled: the server was disconnected";

// Every profile of profiles.toml in file order; none (and one line on standard error) when
// the file cannot be read.
[[nodiscard]] std::optional<std::vector<profiles::Profile>> load_profiles_for_mcp(
    const std::filesystem::path& profiles_path);

// The profile named exactly `server` when it is open to the assistant; kNotAvailable
// otherwise (also when the profiles cannot be read).
[[nodiscard]] Expected<profiles::Profile, std::string> find_mcp_profile(
    const std::filesystem::path& profiles_path, const std::string& server);

// The assistant's own live connection to `name`, or null. An ended one is removed from
// the connection map and the page is told it closed.
[[nodiscard]] std::shared_ptr<ssh::SshConnection> check_mcp_connection(ToolContext& context,
                                                                       const std::string& name);

// Reuses the assistant's live connection to `server` or opens one; a host key the user
// never trusted is refused with kHostKeyNotConfirmed.
[[nodiscard]] boost::asio::awaitable<Expected<std::shared_ptr<ssh::SshConnection>, std::string>>
mcp_connection(std::shared_ptr<ToolContext> context, std::string server);

}  // namespace brivex::mcp
