// The table of the page's resources, and the plug-in operation of the group resources that
// closes one.
#include "shell/gtk/plugin_resources.hpp"

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

namespace {

struct CloseArgs {
  Lenient<uint64_t> rid;  // anything but a number is a matter for fs
  static constexpr std::string_view record_name = "ResourceArgs";
  static constexpr auto fields() { return std::tuple{arg("rid", &CloseArgs::rid)}; }
};

}  // namespace

// GTK 3's status icon is deprecated, but it is the tray that a plain GTK 3 program has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void StatusIconRelease::operator()(GtkStatusIcon* icon) const {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

MenuRes* find_menu(DesktopState& state, uint64_t rid) {
  auto it = state.resources->table.find(rid);
  if (it == state.resources->table.end()) return nullptr;
  return std::get_if<MenuRes>(&it->second);
}

std::optional<Handler> handler_of(const WebWindow& caller, const nlohmann::json& handler) {
  if (auto channel = channel_id(handler)) return Handler{caller.id, *channel};
  return std::nullopt;
}

void notify(DesktopState& state, const std::optional<Handler>& handler,
            const nlohmann::json& message) {
  if (!handler) return;
  if (WebWindow* window = state.find(handler->window))
    run_page_script(*window, channel_script(handler->channel, message));
}

std::shared_ptr<PluginResources> make_plugin_resources() {
  return std::make_shared<PluginResources>();
}

void destroy_plugin_resources(DesktopState& state) {
  ORVU_ASSERT_MAIN_THREAD();
  if (state.resources) state.resources->table.clear();
}

bool resources_op(const OpCall& call) {
  static const OpTable<> table = {
      {"close", with_args<CloseArgs>([](const OpCall& call, const CloseArgs& a) {
         call.state.resources->table.erase(*a.rid.value);
         call.answer();
       })},
  };
  if (table.find(call.op) == nullptr) return false;
  auto rid = read_op_args<CloseArgs>(call.args).rid.value;
  if (!rid || !call.state.resources->table.contains(*rid)) return false;
  return table.run(call);
}

}  // namespace orvu::gtk
