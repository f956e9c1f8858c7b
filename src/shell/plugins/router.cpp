/*
 * Dispatches display-free plug-in calls whose keys have the form "plugin:group|op".
 * route_plugin_call first refuses operations this desktop lacks, then answers only keys that
 * is_display_free accepts, and hands each group to its invoker. The fs group gets a new scope for
 * the app data folder on each call, while the updater is built once per process from the app
 * description.
 */
#include "shell/plugins/router.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/app_data.hpp"
#include "core/error.hpp"
#include "shell/plugins/app_info.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/desktop_support.hpp"
#include "shell/plugins/fs.hpp"
#include "shell/plugins/internal/args.hpp"
#include "shell/plugins/path.hpp"
#include "shell/plugins/shell_open.hpp"
#include "shell/plugins/updater.hpp"

namespace orvu::shell::plugins {

namespace {

struct RidArgs {
  uint64_t rid = 0;
  static constexpr std::string_view record_name = "ResourceArgs";
  static constexpr auto fields() { return std::tuple{orvu::json::required("rid", &RidArgs::rid)}; }
};

bool app_op(std::string_view op) {
  return op == "name" || op == "version" || op == "identifier" || op == "bundle_type" ||
         op == SHELL_VERSION_OP;
}

// Built on first use from the app context's description and then shared; the static initialisation
// makes concurrent first callers wait for a single construction.
const Updater& process_updater() {
  static const Updater updater(
      updater_options_from_description(context::app_context().description));
  return updater;
}

}  // namespace

std::optional<PluginKey> split_plugin_key(std::string_view key) {
  if (!key.starts_with("plugin:")) return std::nullopt;
  // Strips "plugin:" and splits at the first "|". Group and op must both be non-empty, so
  // "plugin:fs|a|b" gives op "a|b".
  key.remove_prefix(7);
  size_t bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return PluginKey{key.substr(0, bar), key.substr(bar + 1)};
}

bool is_display_free(std::string_view key) {
  // Unsupported operations count as answered here so that route_plugin_call can return their
  // refusal text.
  if (is_unsupported_on_this_desktop(key)) return true;
  auto k = split_plugin_key(key);
  if (!k) return false;
  if (k->group == "app") return app_op(k->op);
  if (k->group == "resources") return k->op == "close";
  if (k->group == "deep-link") return k->op == "get_current";
  return k->group == "path" || k->group == "fs" || k->group == "shell" || k->group == "updater";
}

nlohmann::json route_plugin_call(std::string_view key, const nlohmann::json& args) {
  if (is_unsupported_on_this_desktop(key)) throw AppError::other(unsupported_text(key));
  auto k = split_plugin_key(key);
  // Keys of another form, and groups or ops that is_display_free does not list, get the "Command …
  // not found" text.
  if (!k || !is_display_free(key)) throw AppError::other(fmt::format("Command {} not found", key));
  if (k->group == "app") return app_invoke(k->op, args);
  if (k->group == "path") return path_invoke(k->op, args);
  if (k->group == "fs") return fs_invoke(k->op, args, fs_scope(core::app_data_dir()));
  if (k->group == "resources") {
    // The close result is discarded, so an unknown rid still returns null.
    close_fs_resource(read_args<RidArgs>(k->op, args).rid);
    return nullptr;
  }
  if (k->group == "shell") return shell_invoke(k->op, args);
  // Only get_current reaches here, since is_display_free admits no other deep-link op.
  if (k->group == "deep-link") return deep_link_state().get_current();
  // Every remaining admitted key belongs to the updater group.
  return updater_invoke(k->op, args, process_updater());
}

}  // namespace orvu::shell::plugins
