#include "shell/windows.hpp"

#include <memory>
#include <string>

#include "shell/bridge.hpp"
#include "shell/scheme.hpp"

namespace brivex::shell {

void View::run_script(const std::string& script) {
  if (!alive || webview == nullptr) return;
  webkit_web_view_evaluate_javascript(webview, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void View::deliver(std::vector<PageMessage> run, Done done) {
  if (!alive || webview == nullptr) {
    done();
    return;
  }
  // The messages go as the call's argument, values the page is handed as they are: no
  // script text to parse, no literal to copy. WebKit answers every call, also with an error
  // when the page or its process goes.
  const VariantPtr arguments = run_arguments(run);
  webkit_web_view_call_async_javascript_function(
      webview, kRunFunction.data(), static_cast<gssize>(kRunFunction.size()), arguments.get(),
      nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer held) {
        std::unique_ptr<Done> finished{static_cast<Done*>(held)};
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error)) {
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*finished)();
      },
      new Done(std::move(done)));
}

GObjectPtr<GdkPixbuf> load_window_icon(const AssetTable& assets, std::string_view path) {
  if (path.empty()) return nullptr;
  const Asset* asset = assets.find(path);
  if (asset == nullptr) return nullptr;
  auto bytes = decompress(*asset);
  if (!bytes) return nullptr;
  auto loader = adopt(gdk_pixbuf_loader_new());
  const bool loaded = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
  // Closed in every case: a loader dropped unclosed complains.
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !loaded) return nullptr;
  return retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

namespace {

constexpr double kColourScale = 255.0;

// New windows are never opened; a navigation leaves our own origin never.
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
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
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
  view->window = nullptr;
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
  AppInfoPtr info{webkit_application_info_new()};
  webkit_application_info_set_name(info.get(), core->config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view_for_automation), core);
}

void size_window(GtkWindow* window, GtkWidget* content, const WindowConfig& config) {
  gtk_window_set_resizable(window, config.resizable);
  if (config.resizable) {
    gtk_window_set_default_size(window, config.width, config.height);
  } else {
    gtk_widget_set_size_request(content, config.width, config.height);
  }
  if (config.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_size->first;
    geometry.min_height = config.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
}

// The move follows the pointer from where it is now, as the page's press left it.
void start_dragging(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

// WebKit's own menu offers "Reload", which would throw the page away while the program's
// terminals and sampling go on; the page has no menu of its own.
gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
  return TRUE;
}

// Our own pages may read the clipboard (a terminal's paste); every other request keeps
// WebKit's answer, a refusal.
gboolean decide_permission(WebKitWebView* webview, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(webview);
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) || uri == nullptr || !is_own_page(uri)) {
    return FALSE;
  }
  webkit_permission_request_allow(request);
  return TRUE;
}

}  // namespace

void create_window(Core& core, const WindowConfig& config, GdkPixbuf* icon, bool automated) {
  auto view = std::make_shared<View>();
  view->label = config.label;
  view->core = core.weak_from_this();

  auto content = adopt(webkit_user_content_manager_new());
  connect_bridge(content.get(), view, core.config.accelerated);
  // The web view takes the only reference the window needs; ours goes at the end.
  view->webview = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", core.context.get(), "user-content-manager",
      content.get(), "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view->webview);
  webkit_settings_set_enable_developer_extras(settings, core.config.developer_tools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(
      settings, core.config.accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                        : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view->webview, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view->webview, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
  g_signal_connect(view->webview, "permission-request", G_CALLBACK(decide_permission), nullptr);

  const GdkRGBA background{config.background.r / kColourScale, config.background.g / kColourScale,
                           config.background.b / kColourScale, config.background.a / kColourScale};
  webkit_web_view_set_background_color(view->webview, &background);

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations);
  size_window(window, GTK_WIDGET(view->webview), config);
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

void apply(View& view, WindowOp op) {
  if (view.window == nullptr) return;
  switch (op) {
    case WindowOp::Show: gtk_widget_show_all(view.window); break;
    case WindowOp::Unminimize: gtk_window_deiconify(GTK_WINDOW(view.window)); break;
    case WindowOp::Focus:
      gtk_window_present(GTK_WINDOW(view.window));
      if (view.webview != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view.webview));
      break;
    case WindowOp::Close: gtk_window_close(GTK_WINDOW(view.window)); break;
    case WindowOp::Minimize: gtk_window_iconify(GTK_WINDOW(view.window)); break;
    case WindowOp::StartDragging: start_dragging(GTK_WINDOW(view.window)); break;
  }
}

void allow_automation(Core& core) {
  webkit_web_context_set_automation_allowed(core.context.get(), TRUE);
  g_signal_connect(core.context.get(), "automation-started", G_CALLBACK(on_automation_started),
                   &core);
}

}  // namespace brivex::shell
