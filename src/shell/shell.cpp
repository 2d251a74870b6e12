#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/fatal.hpp"
#include "core/unicode.hpp"
#include "shell/bridge_script.hpp"

namespace brivex::shell {

using json = nlohmann::ordered_json;

// One window and its page. Created and touched on the main thread; `alive` may be read
// anywhere.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  std::atomic<bool> alive{true};
  std::multiset<std::string> listened;  // events the page listens to
  std::weak_ptr<Core> core;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  StateRegistry state;
  AppConfig config;
  Builder::SetupHook setup;
  Builder::InvokeHandler handler;
  std::function<void(const AppHandle&, std::string_view)> on_closed;
  std::string policy;
  WebKitWebContext* context = nullptr;
  int exit_code = 0;
  std::uint64_t calls = 0;  // main thread only

  // Main thread only.
  std::map<std::string, std::shared_ptr<View>, std::less<>> views;

  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock{queue_mutex_};
      queue_.push_back(std::move(fn));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) {
      // One wake-up drains everything queued so far, in order.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<Core>*>(data))->drain();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<Core>(shared_from_this()),
          [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
    }
  }

  bool has_label(std::string_view label) {
    std::lock_guard lock{labels_mutex_};
    return labels_.find(label) != labels_.end();
  }
  void add_label(const std::string& label) {
    std::lock_guard lock{labels_mutex_};
    labels_.insert(label);
  }
  void remove_label(const std::string& label) {
    std::lock_guard lock{labels_mutex_};
    labels_.erase(label);
  }

  std::shared_ptr<View> find_view(std::string_view label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second;
  }

 private:
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock{queue_mutex_};
      batch.swap(queue_);
      scheduled_ = false;
    }
    for (auto& fn : batch) fn();
  }

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_own_page(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string{kOrigin} + "/");
}

std::string dump_safe(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void run_script(View& view, const std::string& script) {
  if (!view.alive || view.webview == nullptr) return;
  webkit_web_view_evaluate_javascript(view.webview, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

// ---- AppHandle --------------------------------------------------------------------------

StateRegistry& AppHandle::state() const { return core_->state; }
const AppConfig& AppHandle::config() const { return core_->config; }
void AppHandle::post(std::function<void()> fn) const { core_->post(std::move(fn)); }
bool AppHandle::has_window(std::string_view label) const { return core_->has_label(label); }

void AppHandle::show_window(std::string label) const {
  core_->post([core = core_, label = std::move(label)] {
    if (auto view = core->find_view(label)) gtk_widget_show_all(view->window);
  });
}

void AppHandle::unminimize_window(std::string label) const {
  core_->post([core = core_, label = std::move(label)] {
    if (auto view = core->find_view(label)) gtk_window_deiconify(GTK_WINDOW(view->window));
  });
}

void AppHandle::focus_window(std::string label) const {
  core_->post([core = core_, label = std::move(label)] {
    if (auto view = core->find_view(label)) {
      gtk_window_present(GTK_WINDOW(view->window));
      gtk_widget_grab_focus(GTK_WIDGET(view->webview));
    }
  });
}

void AppHandle::close_window(std::string label) const {
  core_->post([core = core_, label = std::move(label)] {
    if (auto view = core->find_view(label)) gtk_window_close(GTK_WINDOW(view->window));
  });
}

void AppHandle::emit_to(std::string label, std::string event, json payload) const {
  core_->post([core = core_, label = std::move(label), event = std::move(event),
               payload = std::move(payload)] {
    auto view = core->find_view(label);
    if (!view || view->listened.count(event) == 0) return;
    run_script(*view, "window.__BRIVEX__.__emit(" + dump_safe(json(event)) + "," +
                          dump_safe(payload) + ");");
  });
}

void AppHandle::exit(int code) const {
  core_->post([core = core_, code] {
    core->exit_code = code;
    gtk_main_quit();
  });
}

// ---- Reply ------------------------------------------------------------------------------

struct ReplySlot {
  std::shared_ptr<Core> core;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};
};

Reply::~Reply() {
  if (slot_ && !slot_->answered) answer(false, "the command ended without an answer");
}

void Reply::resolve(json value) { answer(true, std::move(value)); }
void Reply::reject(json value) { answer(false, std::move(value)); }

void Reply::answer(bool ok, json value) {
  if (!slot_ || slot_->answered.exchange(true)) return;
  json envelope = json::object();
  envelope[ok ? "ok" : "err"] = std::move(value);
  std::string text = dump_safe(envelope);
  auto slot = slot_;
  slot->core->post([slot, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(slot->context, text.c_str());
    webkit_script_message_reply_return_value(slot->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(slot->reply);
    g_object_unref(slot->context);
    slot->reply = nullptr;
    slot->context = nullptr;
  });
}

// ---- Channel ----------------------------------------------------------------------------

std::optional<Channel> Channel::from_argument(std::shared_ptr<View> view, std::string_view text) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!view || !starts_with(text, kPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return Channel{std::move(view), id};
}

bool Channel::send(json message) const {
  if (!view_->alive) return false;
  auto core = view_->core.lock();
  if (!core) return false;
  std::string script =
      "window.__BRIVEX__.__deliver(" + std::to_string(id_) + "," + dump_safe(message) + ");";
  core->post([view = view_, script = std::move(script)] { run_script(*view, script); });
  return true;
}

// ---- Pages: scheme, navigation, bridge --------------------------------------------------

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) return finish_not_found(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = core->config.assets.find(path);
  if (asset == nullptr) return finish_not_found(request);
  auto bytes = decompress(*asset);
  if (!bytes) return finish_not_found(request);

  const std::size_t size = bytes->size();
  GBytes* data_bytes = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type{mime_type(path)};
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", core->policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data_bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_own_page(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The layer's own commands ("plugin:…"), gated per window by the grants.
void handle_builtin(Core& core, View& view, const std::string& command, const json& args,
                    Reply& reply) {
  auto grants = core.config.grants.find(view.label);
  if (grants == core.config.grants.end() || grants->second.count(command) == 0) {
    return reply.reject(command + " not allowed on window \"" + view.label + "\"");
  }
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      return reply.reject("invalid args `event` for command `" + command + "`");
    }
    const std::string name = event->get<std::string>();
    if (command == "plugin:event|listen") {
      view.listened.insert(name);
      return reply.resolve(args.value("handler", json()));
    }
    if (auto it = view.listened.find(name); it != view.listened.end()) view.listened.erase(it);
    return reply.resolve(nullptr);
  }
  if (command == "plugin:app|version") return reply.resolve(core.config.version);
  if (command == "plugin:app|name") return reply.resolve(core.config.product_name);
  if (command == "plugin:app|identifier") return reply.resolve(core.config.identifier);
  reply.reject("command " + command + " not found");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* message_reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  auto core = view->core.lock();
  if (!core) return FALSE;
  auto slot = std::make_shared<ReplySlot>();
  slot->core = core;
  slot->reply = webkit_script_message_reply_ref(message_reply);
  slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply reply{slot};

  // Only our own pages reach the program.
  if (!is_own_page(webkit_web_view_get_uri(view->webview))) {
    reply.reject("this page may not call the program");
    return TRUE;
  }
  gchar* text = jsc_value_to_json(value, 0);
  json message = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply.reject("malformed command message");
    return TRUE;
  }
  Invoke invoke;
  invoke.command = message["cmd"].get<std::string>();
  invoke.args =
      message.contains("args") && message["args"].is_object() ? message["args"] : json::object();
  invoke.window_label = view->label;
  invoke.sequence = ++core->calls;
  invoke.view = core->find_view(view->label);
  invoke.app = AppHandle{core};
  invoke.reply = std::move(reply);

  if (starts_with(invoke.command, "plugin:")) {
    handle_builtin(*core, *view, invoke.command, invoke.args, invoke.reply);
    return TRUE;
  }
  const std::string name = invoke.command;
  if (!core->handler || !core->handler(invoke)) {
    invoke.reply.reject("command " + name + " not found");
  }
  return TRUE;
}

GdkPixbuf* load_icon(const Core& core) {
  if (core.config.icon.empty()) return nullptr;
  const Asset* asset = core.config.assets.find(core.config.icon);
  if (asset == nullptr) return nullptr;
  auto bytes = decompress(*asset);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->alive = false;
  auto core = view->core.lock();
  if (!core) return;
  const std::string label = view->label;
  auto keep = core->find_view(label);  // hold the view until we are done with it
  core->views.erase(label);
  core->remove_label(label);
  view->webview = nullptr;
  if (core->on_closed) core->on_closed(AppHandle{core}, label);
  if (core->views.empty()) gtk_main_quit();
}

WebKitWebView* create_web_view_for_automation(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (core->config.windows.empty()) return nullptr;
  auto view = core->find_view(core->config.windows.front().label);
  return view ? view->webview : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view_for_automation), core);
}

void create_window(Core& core, const WindowConfig& config, GdkPixbuf* icon, bool automated) {
  auto view = std::make_shared<View>();
  view->label = config.label;
  view->core = core.weak_from_this();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string pattern = std::string{kOrigin} + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string script{kBridgeScript};
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brivex",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brivex",
                   G_CALLBACK(on_script_message), view.get());

  view->webview = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager",
                   content, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view->webview);
  webkit_settings_set_enable_developer_extras(settings, core.config.developer_tools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view->webview, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  const GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0,
                           config.background.b / 255.0, config.background.a / 255.0};
  webkit_web_view_set_background_color(view->webview, &background);

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  if (config.resizable) {
    gtk_window_set_default_size(window, config.width, config.height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(view->webview), config.width, config.height);
  }
  if (config.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_size->first;
    geometry.min_height = config.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (icon != nullptr) gtk_window_set_icon(window, icon);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->webview));
  g_signal_connect(view->window, "destroy", G_CALLBACK(on_window_destroyed), view.get());
  // A driver closing the page closes its window.
  g_signal_connect_swapped(view->webview, "close", G_CALLBACK(gtk_widget_destroy), view->window);

  core.views[config.label] = view;
  core.add_label(config.label);
  const std::string uri = std::string{kOrigin} + "/" + config.page;
  webkit_web_view_load_uri(view->webview, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view->webview));
  if (config.visible) gtk_widget_show_all(view->window);
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out{policy};
  const std::string directive = "script-src 'self'";
  auto at = out.find(directive);
  if (at == std::string::npos) return out;
  std::string extra;
  for (auto h : hashes) {
    if (h.empty()) continue;
    extra += " ";
    extra += h;
  }
  out.insert(at + directive.size(), extra);
  return out;
}

// ---- Builder ----------------------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}
StateRegistry& Builder::state() { return core_->state; }
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_closed(std::function<void(const AppHandle&, std::string_view)> fn) {
  core_->on_closed = std::move(fn);
  return *this;
}

int Builder::run(AppConfig config) {
  Core& core = *core_;
  core.config = std::move(config);
  core.policy =
      policy_with_hashes(core.config.content_security_policy, core.config.assets.script_hashes);

  if (!gtk_init_check(nullptr, nullptr)) {
    static constexpr char kLine[] =
        "brivex: no hay pantalla: no se pudo abrir la conexión con el servidor gráfico "
        "(¿está definida DISPLAY?)\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    return 1;
  }

  WebKitWebsiteDataManager* data = nullptr;
  if (!core.config.web_data_dir.empty()) {
    const auto base = core.config.web_data_dir / "data";
    const auto cache = core.config.web_data_dir / "cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  core.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(core.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme{kScheme};
  webkit_web_context_register_uri_scheme(core.context, scheme.c_str(), serve_asset, core_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (core.config.automation) {
    webkit_web_context_set_automation_allowed(core.context, TRUE);
    g_signal_connect(core.context, "automation-started", G_CALLBACK(on_automation_started),
                     core_.get());
  }

  // Ready: every window in order, then the setup hook, before any command is handled.
  GdkPixbuf* icon = load_icon(core);
  for (const auto& window : core.config.windows) {
    create_window(core, window, icon, core.config.automation);
  }
  if (icon != nullptr) g_object_unref(icon);
  if (core.setup) {
    if (auto done = core.setup(AppHandle{core_}); !done) {
      fatal("the setup failed: " + done.error().message());
    }
  }

  gtk_main();
  return core.exit_code;
}

}  // namespace brivex::shell
