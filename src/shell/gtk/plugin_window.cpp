// Plug-in operations of the group window: the state, size and place of a window, its monitors
// and the desktop's theme.

#include "core/text.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

GtkWindow* gtk_of(WebWindow& window) {
  return GTK_WINDOW(window.window);
}

// A null monitor becomes JSON null; every size and position is scaled to device pixels, e.g. a
// 1920×1080 monitor at scale 2 reports 3840×2160.
json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may return no model name, in which case "name" is null rather than an empty string.
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"workArea",
           {{"position", position_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

// A realized window reports its live GDK state; before realization the cached window_state is used
// instead.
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

// Dark when the application prefers a dark theme or the theme name contains "dark" in any case,
// e.g. "Adwaita-Dark"; light when there are no settings.
std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  // GCharPtr owns the string that g_object_get returned, so it is freed on every path out of the
  // function.
  GCharPtr owned(name);
  const std::string theme = core::ascii_lower(name ? name : "");
  return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// The result stays (0, 0) when there is no display, seat or pointer; otherwise it is the pointer's
// position on the screen in logical units.
void pointer_position(GtkWidget* widget, int* x, int* y) {
  *x = 0;
  *y = 0;
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) gdk_device_get_position(pointer, nullptr, x, y);
}

struct TitleArgs {
  std::string value;
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "TitleArgs";
  static constexpr auto fields() { return std::tuple{arg("value", &TitleArgs::value)}; }
};

struct PointArgs {
  double x = 0;
  double y = 0;
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "PointArgs";
  static constexpr auto fields() {
    return std::tuple{arg("x", &PointArgs::x), arg("y", &PointArgs::y)};
  }
};

using WindowTable = OpTable<WebWindow>;

// A query of the window that answers with what it returns.
template <class F>
WindowTable::Body query(F read) {
  // Whatever read returns is passed straight to answer, so each query's lambda decides the JSON
  // type of the reply.
  return [read](const OpCall& call, WebWindow& window) { call.answer(read(window)); };
}

WindowTable::Body state_query(GdkWindowState flag) {
  return query([flag](WebWindow& window) { return state_has(window, flag); });
}

void toggle_maximize_op(const OpCall& call, WebWindow& window) {
  // A window that is not resizable is left as it is, but the call is still answered.
  if (gtk_window_get_resizable(gtk_of(window))) toggle_maximize(window);
  call.answer();
}

GdkRectangle frame_of(WebWindow& window) {
  // Stays all zero when the window has no GdkWindow yet, so outer_size and outer_position then
  // answer zeros.
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(window.window))
    gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

GdkDisplay* display_of(WebWindow& window) {
  return gtk_widget_get_display(window.window);
}

const WindowTable& window_ops() {
  static const WindowTable table = {
      {"close",
       [](const OpCall& call, WebWindow& window) {
         gtk_window_close(gtk_of(window));
         call.answer();
       }},
      {"minimize",
       [](const OpCall& call, WebWindow& window) {
         gtk_window_iconify(gtk_of(window));
         call.answer();
       }},
      {"toggle_maximize", toggle_maximize_op},
      {"internal_toggle_maximize", toggle_maximize_op},
      {"start_dragging",
       [](const OpCall& call, WebWindow& window) {
         int x = 0;
         int y = 0;
         pointer_position(window.window, &x, &y);
         // The move is started as if button 1 were held, at the current pointer position.
         gtk_window_begin_move_drag(gtk_of(window), 1, x, y, GDK_CURRENT_TIME);
         call.answer();
       }},
      {"set_title",
       with_args<TitleArgs>([](const OpCall& call, WebWindow& window, const TitleArgs& a) {
         gtk_window_set_title(gtk_of(window), a.value.c_str());
         call.answer();
       })},
      {"title", query([](WebWindow& window) {
         const char* title = gtk_window_get_title(gtk_of(window));
         // A window without a title answers "" rather than null.
         return std::string(title ? title : "");
       })},
      {"is_maximized", state_query(GDK_WINDOW_STATE_MAXIMIZED)},
      {"is_minimized", state_query(GDK_WINDOW_STATE_ICONIFIED)},
      {"is_fullscreen", state_query(GDK_WINDOW_STATE_FULLSCREEN)},
      {"is_always_on_top", state_query(GDK_WINDOW_STATE_ABOVE)},
      {"is_focused",
       query([](WebWindow& window) { return gtk_window_is_active(gtk_of(window)) != FALSE; })},
      {"is_decorated",
       query([](WebWindow& window) { return gtk_window_get_decorated(gtk_of(window)) != FALSE; })},
      {"is_resizable",
       query([](WebWindow& window) { return gtk_window_get_resizable(gtk_of(window)) != FALSE; })},
      {"is_maximizable",
       query([](WebWindow& window) { return gtk_window_get_resizable(gtk_of(window)) != FALSE; })},
      {"is_minimizable", query([](WebWindow&) { return true; })},
      {"is_closable",
       query([](WebWindow& window) { return gtk_window_get_deletable(gtk_of(window)) != FALSE; })},
      {"is_visible", query([](WebWindow& window) {
         // The hidden flag is checked before GTK's own visibility, so a hidden window is never
         // reported as visible.
         return !window.hidden && gtk_widget_is_visible(window.window);
       })},
      {"is_enabled",
       query([](WebWindow& window) { return gtk_widget_is_sensitive(window.window) != FALSE; })},
      {"inner_size", query([](WebWindow& window) {
         int width = 0;
         int height = 0;
         // gtk_window_get_size gives the client area in logical units, scaled like the other
         // sizes.
         gtk_window_get_size(gtk_of(window), &width, &height);
         int scale = scale_of(window);
         return size_json(width * scale, height * scale);
       })},
      {"outer_size", query([](WebWindow& window) {
         GdkRectangle frame = frame_of(window);
         int scale = scale_of(window);
         return size_json(frame.width * scale, frame.height * scale);
       })},
      {"inner_position", query([](WebWindow& window) {
         int x = 0;
         int y = 0;
         // A window that is not realized yet answers (0, 0).
         if (GdkWindow* gdk = gtk_widget_get_window(window.window))
           gdk_window_get_origin(gdk, &x, &y);
         int scale = scale_of(window);
         return position_json(x * scale, y * scale);
       })},
      {"outer_position", query([](WebWindow& window) {
         GdkRectangle frame = frame_of(window);
         int scale = scale_of(window);
         return position_json(frame.x * scale, frame.y * scale);
       })},
      {"scale_factor", query([](WebWindow& window) { return scale_of(window); })},
      {"theme", query([](WebWindow&) { return theme_name(); })},
      {"cursor_position", query([](WebWindow& window) {
         int x = 0;
         int y = 0;
         pointer_position(window.window, &x, &y);
         int scale = scale_of(window);
         return position_json(x * scale, y * scale);
       })},
      {"current_monitor", query([](WebWindow& window) {
         GdkWindow* gdk = gtk_widget_get_window(window.window);
         GdkDisplay* display = display_of(window);
         return monitor_json(gdk && display ? gdk_display_get_monitor_at_window(display, gdk)
                                            : nullptr);
       })},
      {"primary_monitor", query([](WebWindow& window) {
         GdkDisplay* display = display_of(window);
         GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
         // Without a primary monitor, monitor 0 is used; with no display the answer is null.
         if (monitor == nullptr && display) monitor = gdk_display_get_monitor(display, 0);
         return monitor_json(monitor);
       })},
      {"available_monitors", query([](WebWindow& window) {
         GdkDisplay* display = display_of(window);
         json monitors = json::array();
         // No display gives an empty list.
         int count = display ? gdk_display_get_n_monitors(display) : 0;
         for (int i = 0; i < count; ++i)
           monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return monitors;
       })},
      {"monitor_from_point",
       with_args<PointArgs>([](const OpCall& call, WebWindow& window, const PointArgs& a) {
         int scale = scale_of(window);
         GdkDisplay* display = display_of(window);
         // The point arrives in device pixels and is divided by the scale, truncating: (3001, 500)
         // at scale 2 looks up (1500, 250).
         int x = static_cast<int>(a.x / scale);
         int y = static_cast<int>(a.y / scale);
         call.answer(
             monitor_json(display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr));
       })},
      {"get_all_windows",
       [](const OpCall& call, WebWindow&) {
         json labels = json::array();
         // Labels come in the order of the windows map.
         for (const auto& [id, w] : call.state.windows) labels.push_back(w->label);
         call.answer(labels);
       }},
  };
  return table;
}

}  // namespace

bool window_op(const OpCall& call) {
  // The same window lookup as webview_op: a "label" argument, or the calling window.
  return window_ops().run_with(call, target_window);
}

}  // namespace orvu::gtk
