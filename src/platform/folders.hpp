// The user's known folders and the SSH agent's socket, resolved from the environment on
// every call.
#pragma once

#include <filesystem>
#include <optional>

namespace brivex::platform {

// $HOME. Absent when unset, empty or relative.
[[nodiscard]] std::optional<std::filesystem::path> profile_folder();
// Roaming data: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
[[nodiscard]] std::optional<std::filesystem::path> roaming_folder();
// Local data: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_folder();
// $TMPDIR when absolute, else /tmp.
[[nodiscard]] std::filesystem::path temp_folder();
// $SSH_AUTH_SOCK, the user's SSH agent socket. Absent when unset or empty.
[[nodiscard]] std::optional<std::filesystem::path> agent_socket_path();

}  // namespace brivex::platform
