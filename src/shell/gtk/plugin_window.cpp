// Plug-in operations of the groups window, webview, event, process and the parts of app that
// need the shell; and the routing of every display-bound operation to its group.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/error.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/plugin_ops.hpp"
#include "shell/gtk/texts.hpp"
#include "shell/plugins/router.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

GtkWindow* gtk_of(WebWindow& window) {
  return GTK_WINDOW(window.window);
}

int scale_of(WebWindow& window) {
  return gtk_widget_get_scale_factor(window.window);
}

json size_json(int width, int height) {
  return {{"width", width}, {"height", height}};
}

json position_json(int x, int y) {
  return {{"x", x}, {"y", y}};
}

json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"workArea",
           {{"position", position_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

bool state_has(WebWindow& window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(window.window);
  GdkWindowState now = gdk ? gdk_window_get_state(gdk) : window.window_state;
  return (now & flag) != 0;
}

void toggle_maximize(WebWindow& window) {
  if (state_has(window, GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(gtk_of(window));
  else
    gtk_window_maximize(gtk_of(window));
}

std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  std::transform(theme.begin(), theme.end(), theme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

void pointer_position(GtkWidget* widget, int* x, int* y) {
  *x = 0;
  *y = 0;
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) gdk_device_get_position(pointer, nullptr, x, y);
}

}  // namespace

WebWindow& target_window(DesktopState& state, WebWindow& caller, const json& args) {
  if (args.is_object()) {
    auto it = args.find("label");
    if (it != args.end() && it->is_string()) {
      WebWindow* window = state.find(it->get<std::string>());
      if (window == nullptr)
        throw AppError::other(fmt::format(texts::WINDOW_NOT_FOUND, it->get<std::string>()));
      return *window;
    }
  }
  return caller;
}

bool window_op(DesktopState& state, WebWindow& caller, std::string_view op, const json& args,
               const PageReply& reply) {
  WebWindow& window = target_window(state, caller, args);
  GtkWindow* gtk = gtk_of(window);
  int scale = scale_of(window);
  GdkWindow* gdk = gtk_widget_get_window(window.window);
  GdkDisplay* display = gtk_widget_get_display(window.window);

  if (op == "close") {
    gtk_window_close(gtk);
    reply(true, nullptr);
  } else if (op == "minimize") {
    gtk_window_iconify(gtk);
    reply(true, nullptr);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(gtk)) toggle_maximize(window);
    reply(true, nullptr);
  } else if (op == "start_dragging") {
    int x = 0;
    int y = 0;
    pointer_position(window.window, &x, &y);
    gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
    reply(true, nullptr);
  } else if (op == "set_title") {
    gtk_window_set_title(gtk, arg_or<std::string>(args, "value", "").c_str());
    reply(true, nullptr);
  } else if (op == "title") {
    const char* title = gtk_window_get_title(gtk);
    reply(true, title ? title : "");
  } else if (op == "is_maximized") {
    reply(true, state_has(window, GDK_WINDOW_STATE_MAXIMIZED));
  } else if (op == "is_minimized") {
    reply(true, state_has(window, GDK_WINDOW_STATE_ICONIFIED));
  } else if (op == "is_fullscreen") {
    reply(true, state_has(window, GDK_WINDOW_STATE_FULLSCREEN));
  } else if (op == "is_always_on_top") {
    reply(true, state_has(window, GDK_WINDOW_STATE_ABOVE));
  } else if (op == "is_focused") {
    reply(true, gtk_window_is_active(gtk) != FALSE);
  } else if (op == "is_decorated") {
    reply(true, gtk_window_get_decorated(gtk) != FALSE);
  } else if (op == "is_resizable") {
    reply(true, gtk_window_get_resizable(gtk) != FALSE);
  } else if (op == "is_maximizable" || op == "is_minimizable") {
    reply(true, gtk_window_get_resizable(gtk) != FALSE || op == "is_minimizable");
  } else if (op == "is_closable") {
    reply(true, gtk_window_get_deletable(gtk) != FALSE);
  } else if (op == "is_visible") {
    reply(true, !window.hidden && gtk_widget_is_visible(window.window));
  } else if (op == "is_enabled") {
    reply(true, gtk_widget_is_sensitive(window.window) != FALSE);
  } else if (op == "inner_size") {
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk, &width, &height);
    reply(true, size_json(width * scale, height * scale));
  } else if (op == "outer_size") {
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    reply(true, size_json(frame.width * scale, frame.height * scale));
  } else if (op == "inner_position") {
    int x = 0;
    int y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    reply(true, position_json(x * scale, y * scale));
  } else if (op == "outer_position") {
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    reply(true, position_json(frame.x * scale, frame.y * scale));
  } else if (op == "scale_factor") {
    reply(true, scale);
  } else if (op == "theme") {
    reply(true, theme_name());
  } else if (op == "cursor_position") {
    int x = 0;
    int y = 0;
    pointer_position(window.window, &x, &y);
    reply(true, position_json(x * scale, y * scale));
  } else if (op == "current_monitor") {
    reply(true,
          monitor_json(gdk && display ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
  } else if (op == "primary_monitor") {
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display) monitor = gdk_display_get_monitor(display, 0);
    reply(true, monitor_json(monitor));
  } else if (op == "available_monitors") {
    json monitors = json::array();
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i)
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    reply(true, monitors);
  } else if (op == "monitor_from_point") {
    int x = static_cast<int>(arg_or<double>(args, "x", 0) / scale);
    int y = static_cast<int>(arg_or<double>(args, "y", 0) / scale);
    reply(true, monitor_json(display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr));
  } else if (op == "get_all_windows") {
    json labels = json::array();
    for (const auto& [id, w] : state.windows) labels.push_back(w->label);
    reply(true, labels);
  } else {
    return false;
  }
  return true;
}

bool webview_op(DesktopState& state, WebWindow& caller, std::string_view op, const json& args,
                const PageReply& reply) {
  WebWindow& window = target_window(state, caller, args);
  int scale = scale_of(window);
  if (op == "get_all_webviews") {
    json views = json::array();
    for (const auto& [id, w] : state.windows)
      views.push_back({{"label", w->label}, {"windowLabel", w->label}});
    reply(true, views);
  } else if (op == "set_webview_zoom") {
    double zoom = arg_or<double>(args, "value", 1.0);
    if (!(zoom > 0)) throw AppError::other(texts::BAD_ZOOM);
    webkit_web_view_set_zoom_level(window.view, zoom);
    reply(true, nullptr);
  } else if (op == "webview_position") {
    GtkAllocation area{};
    gtk_widget_get_allocation(GTK_WIDGET(window.view), &area);
    reply(true, position_json(area.x * scale, area.y * scale));
  } else if (op == "webview_size") {
    GtkAllocation area{};
    gtk_widget_get_allocation(GTK_WIDGET(window.view), &area);
    reply(true, size_json(area.width * scale, area.height * scale));
  } else if (op == "internal_toggle_devtools") {
    // Developer tools are off in this program: the operation is admitted and does nothing.
    reply(true, nullptr);
  } else {
    return false;
  }
  return true;
}

bool event_op(DesktopState& state, WebWindow& caller, std::string_view op, const json& args,
              const PageReply& reply) {
  std::string event = arg_or<std::string>(args, "event", "");
  if (!is_valid_event_name(event)) throw AppError::other(texts::BAD_EVENT_NAME);
  if (op == "listen") {
    caller.listening.insert(event);
    reply(true, nullptr);
  } else if (op == "unlisten") {
    caller.listening.erase(event);
    reply(true, nullptr);
  } else if (op == "emit") {
    state.shell->emit(event, args.value("payload", json()));
    reply(true, nullptr);
  } else if (op == "emit_to") {
    // The target is a label, or {"kind": ..., "label": ...} as the page's library sends it.
    json target = args.value("target", json());
    std::string label = target.is_string() ? target.get<std::string>()
                        : target.is_object() && target.value("label", json()).is_string()
                            ? target["label"].get<std::string>()
                            : std::string();
    state.shell->emit_to(label, event, args.value("payload", json()));
    reply(true, nullptr);
  } else {
    return false;
  }
  return true;
}

bool process_op(DesktopState& state, std::string_view op, const PageReply& reply) {
  if (op != "restart") return false;
  // The loop ends and run() replaces the process with a fresh start of the same program.
  state.restart_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  reply(true, nullptr);
  return true;
}

bool app_op(std::string_view op, const PageReply& reply) {
  // Back-button listeners exist only on phones: admitted, and nothing is ever sent.
  if (op != "register_listener" && op != "remove_listener") return false;
  reply(true, nullptr);
  return true;
}

bool run_gtk_plugin_call(DesktopState& state, WebWindow& caller, std::string_view key,
                         const json& args, const PageReply& reply) {
  auto parts = shell::plugins::split_plugin_key(key);
  if (!parts) return false;
  std::string_view group = parts->group;
  std::string_view op = parts->op;
  if (group == "window") return window_op(state, caller, op, args, reply);
  if (group == "webview") return webview_op(state, caller, op, args, reply);
  if (group == "event") return event_op(state, caller, op, args, reply);
  if (group == "process") return process_op(state, op, reply);
  if (group == "app") return app_op(op, reply);
  if (group == "dialog") return dialog_op(state, caller, op, args, reply);
  if (group == "notification") return notification_op(state, op, args, reply);
  // Closing is shared with the file handles of fs: ours first, the rest goes on to fs.
  if (group == "resources") return resources_op(state, op, args, reply);
  if (shell::plugins::is_display_free(key)) return false;
  if (group == "image") return image_op(state, op, args, reply);
  if (group == "menu") return menu_op(state, caller, op, args, reply);
  if (group == "tray") return tray_op(state, caller, op, args, reply);
  return false;
}

}  // namespace orvu::gtk
