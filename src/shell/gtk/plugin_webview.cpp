// Plug-in operations of the group webview: the web views of the windows, their place and zoom.
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

struct ZoomArgs {
  double value = 1.0;
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "ZoomArgs";
  static constexpr auto fields() { return std::tuple{arg("value", &ZoomArgs::value)}; }
};

// The allocation is in logical units, so callers multiply it by the window's scale.
GtkAllocation view_area(WebWindow& window) {
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(window.view), &area);
  return area;
}

using WebviewTable = OpTable<WebWindow>;

const WebviewTable& webview_ops() {
  static const WebviewTable table = {
      {"get_all_webviews",
       [](const OpCall& call, WebWindow&) {
         json views = json::array();
         // Each window has one view, so its label serves as both the webview label and the window
         // label.
         for (const auto& [id, w] : call.state.windows)
           views.push_back({{"label", w->label}, {"windowLabel", w->label}});
         call.answer(views);
       }},
      {"set_webview_zoom",
       with_args<ZoomArgs>([](const OpCall& call, WebWindow& window, const ZoomArgs& a) {
         // Written as !(value > 0) so that zero, negative values and NaN are all refused.
         if (!(a.value > 0)) throw AppError::other(texts::BAD_ZOOM);
         webkit_web_view_set_zoom_level(window.view, a.value);
         call.answer();
       })},
      {"webview_position",
       [](const OpCall& call, WebWindow& window) {
         GtkAllocation area = view_area(window);
         int scale = scale_of(window);
         // Logical units become device pixels: x = 10 at scale 2 is answered as 20.
         call.answer(position_json(area.x * scale, area.y * scale));
       }},
      {"webview_size",
       [](const OpCall& call, WebWindow& window) {
         GtkAllocation area = view_area(window);
         int scale = scale_of(window);
         call.answer(size_json(area.width * scale, area.height * scale));
       }},
      // Developer tools are off in this program: the operation is admitted and does nothing.
      {"internal_toggle_devtools", [](const OpCall& call, WebWindow&) { call.answer(); }},
  };
  return table;
}

}  // namespace

bool webview_op(const OpCall& call) {
  // target_window gives the window named by a "label" argument, or the caller when there is none.
  return webview_ops().run_with(call, target_window);
}

}  // namespace orvu::gtk
