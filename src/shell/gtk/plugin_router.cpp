// The routing of every display-bound plug-in operation to its group.
#include <array>

#include <fmt/format.h>

#include "core/error.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/plugin_ops.hpp"
#include "shell/plugins/router.hpp"

namespace orvu::gtk {

namespace {

struct GroupRow {
  std::string_view group;
  bool (*run)(const OpCall&);
};

// Closing is shared with the file handles of fs: ours first, the rest goes on to fs.
constexpr GroupRow BEFORE_DISPLAY_FREE = {"resources", resources_op};

// Operations that route_plugin_call() answers (those of another desktop among them) go there.
constexpr std::array<GroupRow, 10> GROUPS = {{
    {"window", window_op},
    {"webview", webview_op},
    {"event", event_op},
    {"process", process_op},
    {"app", app_op},
    {"dialog", dialog_op},
    {"notification", notification_op},
    {"image", image_op},
    {"menu", menu_op},
    {"tray", tray_op},
}};

struct TargetArgs {
  Lenient<std::string> label;
  static constexpr std::string_view record_name = "TargetArgs";
  static constexpr auto fields() { return std::tuple{arg("label", &TargetArgs::label)}; }
};

}  // namespace

WebWindow& target_window(const OpCall& call) {
  auto label = read_op_args<TargetArgs>(call.args).label.value;
  if (!label) return call.caller;
  WebWindow* window = call.state.find(*label);
  if (window == nullptr) throw AppError::other(fmt::format(texts::WINDOW_NOT_FOUND, *label));
  return *window;
}

bool run_gtk_plugin_call(DesktopState& state, WebWindow& caller, std::string_view key,
                         const nlohmann::json& args, const PageReply& reply) {
  ORVU_ASSERT_MAIN_THREAD();
  auto parts = shell::plugins::split_plugin_key(key);
  if (!parts) return false;
  OpCall call{state, caller, parts->op, args, reply};
  if (parts->group == BEFORE_DISPLAY_FREE.group) return BEFORE_DISPLAY_FREE.run(call);
  if (shell::plugins::is_display_free(key)) return false;
  for (const GroupRow& row : GROUPS) {
    if (row.group == parts->group) return row.run(call);
  }
  return false;
}

}  // namespace orvu::gtk
