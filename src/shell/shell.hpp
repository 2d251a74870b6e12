// Our web-view layer over GTK 3 and WebKitGTK 4.1: windows showing the embedded pages on a
// private URI scheme with their content-security policy, the invoke bridge the pages call
// the program through, channels and events back to a page, and a state registry.
//
// Threads: the event loop runs on the main thread; everything here that takes an AppHandle,
// a Reply or a Channel may be called from any thread and is carried to the main thread in
// the order of the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "shell/assets.hpp"
#include "shell/state.hpp"

namespace brivex::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the asset table without its "/", e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool center = true;
  Rgba background;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  // The pages' policy; the asset table's script hashes are added to its script-src.
  std::string content_security_policy;
  AssetTable assets;
  // Built-in commands ("plugin:event|listen") each window label may call.
  std::map<std::string, std::set<std::string>, std::less<>> grants;
  std::string icon;                    // asset path of the window icon; empty for none
  std::filesystem::path web_data_dir;  // persistent website data (local storage)
  bool developer_tools = false;
  bool automation = false;  // let WebKitWebDriver drive the first window
  // The windows draw with the GPU (WebKit's hardware acceleration), and their pages are told
  // so (`window.__BRIVEX__.accelerated`); otherwise they are painted by the CPU.
  bool accelerated = false;
  // The line on standard error when no display can be opened (run() then returns 1).
  std::string no_display_line =
      "brivex: no hay pantalla: no se pudo abrir la conexión con el servidor gráfico "
      "(¿está definida DISPLAY?)";
};

// The scheme and origin the pages are served from.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";

class Core;
struct View;

// A cheap, copyable handle on the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  [[nodiscard]] StateRegistry& state() const;
  [[nodiscard]] const AppConfig& config() const;

  // Runs `fn` on the main thread after everything posted before it.
  void post(std::function<void()> fn) const;

  // Whether a window with this label exists (it is created and not yet destroyed).
  [[nodiscard]] bool has_window(std::string_view label) const;
  void show_window(std::string label) const;
  void unminimize_window(std::string label) const;
  void focus_window(std::string label) const;
  void close_window(std::string label) const;

  // Sends an event to the page of the window `label`, if it listens to `event`.
  void emit_to(std::string label, std::string event, const nlohmann::ordered_json& payload) const;

  // Ends the event loop; run() returns `code`.
  void exit(int code) const;

 private:
  std::shared_ptr<Core> core_;
};

// Answers one command call exactly once, from any thread.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<struct ReplySlot> slot) : slot_(std::move(slot)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(nlohmann::ordered_json value);
  // Rejects with `value`: the command error object, or a plain text for the bridge's own
  // failures.
  void reject(nlohmann::ordered_json value);

 private:
  void answer(bool ok, nlohmann::ordered_json value);
  std::shared_ptr<struct ReplySlot> slot_;
};

// The program's end of a page's channel. Copies share one channel; when the last copy goes,
// the page forgets the channel (after the messages sent before) and its acknowledgements
// stop reaching the program.
class Channel {
 public:
  // What the page acknowledges: its running total of what it has consumed. Called on the
  // main thread; it must not wait.
  using AckHandler = std::function<void(std::uint64_t total)>;

  // The channel a page passed as "__CHANNEL__:<n>"; none for any other text.
  [[nodiscard]] static std::optional<Channel> from_argument(std::shared_ptr<View> view,
                                                            std::string_view text);
  // Queues `message` for the page; false when the page can no longer take it.
  [[nodiscard]] bool send(nlohmann::ordered_json message) const;
  // Any thread. From now on the page's acknowledgements on this channel go to `handler`.
  void on_acknowledged(AckHandler handler) const;
  [[nodiscard]] std::uint64_t id() const noexcept;

 private:
  struct Life;
  explicit Channel(std::shared_ptr<Life> life) : life_(std::move(life)) {}
  std::shared_ptr<Life> life_;
};

// One command call from a page.
struct Invoke {
  std::string command;
  nlohmann::ordered_json args;  // always an object
  std::string window_label;     // the calling window
  std::uint64_t sequence = 0;   // the call's place in the order calls arrived, from 1
  std::shared_ptr<View> view;   // the calling page, for channels
  AppHandle app;
  Reply reply;
};

class Builder {
 public:
  using SetupHook = std::function<Result<void>(const AppHandle&)>;
  // Takes the call (and answers it, now or later) or gives it back as unknown.
  using InvokeHandler = std::function<bool(Invoke&)>;

  Builder();
  [[nodiscard]] StateRegistry& state();
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Called on the main thread when a window has been closed, before the loop may end.
  Builder& on_window_closed(std::function<void(const AppHandle&, std::string_view label)> fn);

  // Opens the display, creates every window, runs the setup hook, then the event loop.
  // Returns the loop's exit code; a failing setup hook is fatal.
  [[nodiscard]] int run(AppConfig config);

 private:
  std::shared_ptr<Core> core_;
};

// The policy a page is served with: `policy` with `hashes` added to its script-src.
[[nodiscard]] std::string policy_with_hashes(std::string_view policy,
                                             std::span<const std::string_view> hashes);

}  // namespace brivex::shell
