// Routing of admitted plug-in calls that need no display: the groups `app` (name, version, ...),
// `path`, `fs` (with `resources|close` for its handles), `shell`, `deep-link`, `updater`, and the
// operations no Linux desktop has. The GTK shell asks here first and handles the rest (windows,
// dialogs, menus, notifications) itself.
//
// Thread safety: every function may be called from any thread; blocking operations (fs,
// updater, shell open) belong on a worker thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvu::shell::plugins {

// "plugin:fs|read_file" -> {"fs", "read_file"}; nullopt for a key of another form.
struct PluginKey {
  std::string_view group;
  std::string_view op;
};
std::optional<PluginKey> split_plugin_key(std::string_view key);

// Whether route_plugin_call() answers this key.
bool is_display_free(std::string_view key);

// The result, or AppError with the text for the page. Call only with a key for which
// is_display_free() holds and which the access table admitted.
nlohmann::json route_plugin_call(std::string_view key, const nlohmann::json& args);

}  // namespace orvu::shell::plugins
