// The bridge's messages, both ways, as pure functions: what a page posts (a call with its
// command name and arguments; the channel references and listener ids inside them) and
// the scripts and reply texts the program answers with. Each refusal is the plain text the
// page's call is rejected with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex::shell {

// A call as the page's bridge posts it: {"cmd": name, "args": object}.
struct PageCall {
  std::string command;
  nlohmann::ordered_json args;  // always an object: missing or not an object is {}
};

// The call in `message` (the page's message as JSON text), or "malformed command message".
[[nodiscard]] Expected<PageCall, std::string> parse_page_call(std::string_view message);

// A channel the page passed as an argument: "__CHANNEL__:" and its number in decimal.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// The page numbers its channels from 1; fifteen digits stay far below 2^64.
inline constexpr std::size_t kMaxChannelDigits = 15;
[[nodiscard]] std::optional<std::uint64_t> parse_channel_ref(std::string_view text) noexcept;

// A page's note on one of its channels, posted without a reply: {"channel": n, "ack": total},
// the running total of what it has consumed of the channel's messages (what the total
// counts is the command's business). None for anything else.
struct ChannelAck {
  std::uint64_t channel = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] std::optional<ChannelAck> parse_channel_ack(std::string_view message);

// The layer's own commands are named "plugin:<module>|<command>".
inline constexpr std::string_view kBuiltinPrefix = "plugin:";
[[nodiscard]] bool is_builtin(std::string_view command) noexcept;

// A built-in command a window's grants admit, ready to run.
struct BuiltinCall {
  enum class Kind {
    Listen,
    Unlisten,
    AppVersion,
    AppName,
    AppIdentifier,
    Minimize,
    StartDragging,
    ReadClipboardText,
  };
  Kind kind;
  std::string event;                // Listen, Unlisten: the event's name
  nlohmann::ordered_json listener;  // Listen: the page's own id for its listener, echoed back
};

using Grants = std::map<std::string, std::set<std::string>, std::less<>>;

// What the built-in `call` from the window `label` asks, or why it is refused: not granted
// to that window, a listen without its event name, or a command the layer does not have.
[[nodiscard]] Expected<BuiltinCall, std::string> parse_builtin(const PageCall& call,
                                                               std::string_view label,
                                                               const Grants& grants);

// JSON text for the page: invalid UTF-8 in a string becomes U+FFFD instead of an exception.
[[nodiscard]] std::string to_page_json(const nlohmann::ordered_json& value);

// The text a call is answered with: {"ok": value} or {"err": value}.
[[nodiscard]] std::string reply_text(bool ok, nlohmann::ordered_json value);
// The script that hands `message` to the page's channel `channel`.
[[nodiscard]] std::string deliver_script(std::uint64_t channel,
                                         const nlohmann::ordered_json& message);
// The script that lets the page forget its channel `channel`: nothing more comes on it.
[[nodiscard]] std::string forget_channel_script(std::uint64_t channel);
// The script that hands the event `event` with `payload` to the page's listeners.
[[nodiscard]] std::string emit_script(std::string_view event,
                                      const nlohmann::ordered_json& payload);

}  // namespace brivex::shell
