/*
 * Builds the command access table from permission manifests and capabilities, and answers whether
 * a caller may run a command. build_manifests makes one manifest per shell group and plug-in, each
 * with an allow- and a deny- permission per operation and a default set, next to the app's own
 * manifest; main_capability lists the grants of window "main". resolve_access feeds every grant
 * through a Resolver, which expands sets recursively and files each permission as allowed or
 * denied entries keyed by command, or as scope values. AccessTable::check then tries the deny
 * entries before the allow entries.
 */
#include "context/access.hpp"

#include <fmt/format.h>

#include "context/path_scope.hpp"
#include "core/error.hpp"

namespace orvu::context {

namespace {

// One group of operations; its default set is ops minus not_default, unless build_manifests lists
// the defaults itself.
struct Group {
  std::string_view name;
  std::vector<std::string_view> ops;
  // Operations left out of the group's default set.
  std::vector<std::string_view> not_default;
};

// The shell's built-in groups, keyed "core:<name>".
const std::vector<Group>& core_groups() {
  static const std::vector<Group> groups = {
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"window",
       {"available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "set_title", "start_dragging", "theme", "title",
        "toggle_maximize",
        // Refused to every window: nothing grants them.
        "center", "create", "destroy", "hide", "maximize", "set_always_on_top", "set_decorations",
        "set_focus", "set_fullscreen", "set_max_size", "set_min_size", "set_position",
        "set_resizable", "set_size", "show", "unmaximize", "unminimize"},
       {"close",
        "minimize",
        "set_title",
        "start_dragging",
        "toggle_maximize",
        "center",
        "create",
        "destroy",
        "hide",
        "maximize",
        "set_always_on_top",
        "set_decorations",
        "set_focus",
        "set_fullscreen",
        "set_max_size",
        "set_min_size",
        "set_position",
        "set_resizable",
        "set_size",
        "show",
        "unmaximize",
        "unminimize"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
        "webview_size", "create_webview", "create_webview_window", "webview_close"},
       {"set_webview_zoom", "create_webview", "create_webview_window", "webview_close"}},
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "shell_version", "app_hide", "app_show", "set_app_theme"},
       {"app_hide", "app_show", "set_app_theme"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"resources", {"close"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {}},
  };
  return groups;
}

// The plug-ins, keyed by their names.
const std::vector<Group>& plugin_groups() {
  static const std::vector<Group> groups = {
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {}},
      {"fs",
       {"exists",
        "mkdir",
        "open",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "stat",
        "write",
        "write_file",
        "write_text_file",
        "copy_file",
        "create",
        "fstat",
        "ftruncate",
        "lstat",
        "read",
        "remove",
        "rename",
        "seek",
        "size",
        "truncate",
        "unwatch",
        "watch"},
       {}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"},
       {}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {}},
      {"process", {"exit", "restart"}, {}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
  };
  return groups;
}

// Turns an operation into its permission spelling: "read_text_file" becomes "read-text-file".
std::string hyphenated(std::string_view op) {
  std::string out(op);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

bool contains(const std::vector<std::string_view>& list, std::string_view v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

// Each operation gives a pair of permissions: "set_title" gives "allow-set-title", which allows
// command "set_title", and "deny-set-title", which denies it. The default set names its members
// without a colon, so Resolver::grant_set resolves them against this same manifest. emplace keeps
// the first permission when an operation appears twice.
Manifest group_manifest(const Group& g, const std::vector<std::string_view>& default_members) {
  Manifest m;
  for (auto op : g.ops) {
    Permission allow;
    allow.identifier = "allow-" + hyphenated(op);
    allow.commands_allow = {std::string(op)};
    Permission deny;
    deny.identifier = "deny-" + hyphenated(op);
    deny.commands_deny = {std::string(op)};
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  PermissionSet def{"default", "", {}};
  for (auto op : default_members) def.permissions.push_back("allow-" + hyphenated(op));
  m.default_permission = std::move(def);
  return m;
}

// Keeps the order of ops and drops every operation listed in not_default.
std::vector<std::string_view> defaults_of(const Group& g) {
  std::vector<std::string_view> out;
  for (auto op : g.ops)
    if (!contains(g.not_default, op)) out.push_back(op);
  return out;
}

// The command key of a command named by a permission of manifest `key`.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  // Commands of the app manifest keep their bare name. Every other manifest's command becomes
  // "plugin:<group>|<command>" with any "core:" prefix dropped, so "core:window" and "close" give
  // "plugin:window|close", and "fs" and "read_file" give "plugin:fs|read_file".
  if (manifest_key == APP_MANIFEST_KEY) return std::string(command);
  std::string_view group = manifest_key;
  if (group.starts_with("core:")) group.remove_prefix(5);
  return fmt::format("plugin:{}|{}", group, command);
}

std::string_view group_of(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return manifest_key;
}

// Holds references to the manifests and to the table it fills, so it must not outlive either.
class Resolver {
 public:
  Resolver(const std::map<std::string, Manifest, std::less<>>& manifests, AccessTable& table)
      : manifests_(manifests), table_(table) {}

  void grant(const Capability& cap, std::string_view reference) {
    std::string manifest_key(APP_MANIFEST_KEY), id(reference);
    // The last colon splits the reference: "core:window:allow-close" names permission
    // "allow-close" of manifest "core:window", "core:default" names the default set of "core", and
    // a reference with no colon belongs to the app manifest.
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_key = std::string(reference.substr(0, colon));
      id = std::string(reference.substr(colon + 1));
    }
    auto m = manifests_.find(manifest_key);
    if (m == manifests_.end()) ORVU_FATAL(fmt::format("grant of unknown manifest: {}", reference));
    const Manifest& manifest = m->second;
    // The name "default" is tried first, so it always means the default set; permissions come
    // next, then named permission sets.
    if (id == "default") {
      if (!manifest.default_permission)
        ORVU_FATAL(fmt::format("manifest without default set: {}", manifest_key));
      grant_set(cap, manifest_key, *manifest.default_permission);
    } else if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
      grant_permission(cap, manifest_key, p->second);
    } else if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end()) {
      grant_set(cap, manifest_key, s->second);
    } else {
      ORVU_FATAL(fmt::format("grant of unknown permission: {}", reference));
    }
  }

 private:
  void grant_set(const Capability& cap, const std::string& manifest_key, const PermissionSet& set) {
    for (const auto& member : set.permissions) {
      // A member with a colon is a full reference; one without is relative to the set's manifest.
      // So "core:default" expands to "core:path:default" and the other group defaults, and
      // "core:path:default" expands to "core:path:allow-basename" and so on, each resolved by
      // grant.
      if (member.find(':') != std::string::npos)
        grant(cap, member);
      else
        grant(cap, manifest_key + ":" + member);
    }
  }

  void grant_permission(const Capability& cap, const std::string& manifest_key,
                        const Permission& p) {
    bool scoped = p.scope_allow || p.scope_deny;
    bool has_commands = !p.commands_allow.empty() || !p.commands_deny.empty();
    if (scoped && !has_commands) {
      // A permission of scope values only widens the group's global scope.
      Scope& global = table_.global_scopes[std::string(group_of(manifest_key))];
      if (p.scope_allow)
        global.allow.insert(global.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
      if (p.scope_deny)
        global.deny.insert(global.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
      return;
    }
    AccessEntry entry;
    // Context, windows and webviews come from the capability, so one permission granted by two
    // capabilities gives two entries.
    entry.context = cap.local ? AccessEntry::Context::Local : AccessEntry::Context::Remote;
    entry.windows = cap.windows;
    entry.webviews = cap.webviews;
    if (scoped) {
      // Scopes are only added here, so size plus one numbers them 1, 2, 3 and so on, each number
      // new; the entry carries the number of its scope.
      uint64_t number = table_.command_scopes.size() + 1;
      table_.command_scopes[number] = Scope{p.scope_allow.value_or(std::vector<ScopeValue>{}),
                                            p.scope_deny.value_or(std::vector<ScopeValue>{})};
      entry.scope = number;
    }
    auto add = [&](auto& map, const std::vector<std::string>& commands) {
      for (const auto& c : commands) {
        // A local capability adds one entry per command; a remote one adds one per URL pattern, so
        // a remote capability with no URLs adds none.
        if (cap.local) {
          map[command_key(manifest_key, c)].push_back(entry);
        } else {
          for (const auto& url : cap.remote_urls) {
            AccessEntry remote = entry;
            remote.remote_url_pattern = url;
            map[command_key(manifest_key, c)].push_back(remote);
          }
        }
      }
    };
    add(table_.allowed, p.commands_allow);
    // The same entry, scope included, is filed under denied for the deny commands.
    add(table_.denied, p.commands_deny);
  }

  const std::map<std::string, Manifest, std::less<>>& manifests_;
  AccessTable& table_;
};

// A local entry matches only a caller in a local top frame; a remote entry matches only a caller
// outside one whose URL matches its pattern. Beyond that, the entry matches if any webview pattern
// matches the caller's non-empty webview label, or if any window pattern matches its window label.
bool entry_matches(const AccessEntry& e, const Caller& caller) {
  if (e.context == AccessEntry::Context::Local) {
    if (!caller.local_top_frame) return false;
  } else if (caller.local_top_frame || !glob_match_label(e.remote_url_pattern, caller.url)) {
    return false;
  }
  for (const auto& w : e.webviews)
    if (!caller.webview.empty() && glob_match_label(w, caller.webview)) return true;
  for (const auto& w : e.windows)
    if (glob_match_label(w, caller.window)) return true;
  return false;
}

}  // namespace

std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

Admission AccessTable::check(std::string_view key, const Caller& caller) const {
  Admission out;
  // The channel fetch key is always allowed, and so, without an app manifest, is every command not
  // starting with "plugin:"; the admission then carries no entries.
  if (key == CHANNEL_FETCH_KEY || (!has_app_manifest && !key.starts_with("plugin:"))) {
    out.allowed = true;
    return out;
  }
  // A matching deny entry refuses the call whatever the allow entries say.
  if (auto d = denied.find(key); d != denied.end()) {
    for (const auto& e : d->second) {
      if (entry_matches(e, caller)) {
        out.refusal = not_allowed_text(key);
        return out;
      }
    }
  }
  if (auto a = allowed.find(key); a != allowed.end()) {
    // The admission points at the table's own entries, so it is valid only while the table lives
    // unchanged.
    for (const auto& e : a->second)
      if (entry_matches(e, caller)) out.entries.push_back(&e);
  }
  out.allowed = !out.entries.empty();
  if (!out.allowed) out.refusal = not_allowed_text(key);
  return out;
}

Admission AccessTable::check(std::string_view key, std::string_view window,
                             bool local_top_frame) const {
  // This caller has no URL and no webview label, so only the window patterns and the local-frame
  // flag decide.
  return check(key, Caller{window, {}, local_top_frame, {}});
}

const Scope* AccessTable::global_scope(std::string_view group) const {
  auto it = global_scopes.find(group);
  return it == global_scopes.end() ? nullptr : &it->second;
}

// The "core" manifest has no permissions of its own, only a default set naming each group's
// "core:<name>:default", so "core:default" grants every core group's defaults.
std::map<std::string, Manifest, std::less<>> build_manifests() {
  std::map<std::string, Manifest, std::less<>> out;
  out.emplace(std::string(APP_MANIFEST_KEY), build_app_manifest());

  Manifest core;
  core.default_permission = PermissionSet{"default", "", {}};
  for (const auto& g : core_groups()) {
    std::string key = "core:" + std::string(g.name);
    out.emplace(key, group_manifest(g, defaults_of(g)));
    core.default_permission->permissions.push_back(key + ":default");
  }
  out.emplace("core", std::move(core));

  for (const auto& g : plugin_groups()) {
    std::vector<std::string_view> defaults;
    // fs, deep-link and shell list their defaults here; every other plug-in takes all its
    // operations, as its not_default list is empty.
    if (g.name == "fs")
      defaults = {"mkdir",
                  "read_dir",
                  "read_file",
                  "read_text_file",
                  "read_text_file_lines",
                  "read_text_file_lines_next",
                  "exists"};
    else if (g.name == "deep-link")
      defaults = {"get_current"};
    else if (g.name == "shell")
      defaults = {"open"};
    else
      defaults = defaults_of(g);
    Manifest m = group_manifest(g, defaults);
    if (g.name == "fs") {
      // Writing a file takes the handle operations with it.
      m.permissions["allow-write-file"].commands_allow = {"write_file", "open", "write"};
      Permission scope;
      scope.identifier = "scope-appdata-recursive";
      scope.scope_allow = std::vector<ScopeValue>{{"$APPDATA"}, {"$APPDATA/**"}};
      m.permissions.emplace(scope.identifier, std::move(scope));
    }
    out.emplace(std::string(g.name), std::move(m));
  }
  return out;
}

Capability main_capability() {
  Capability cap;
  cap.identifier = "main";
  cap.windows = {"main"};
  cap.local = true;
  // Several grants repeat members of a default set, such as "fs:allow-read-file" within
  // "fs:default", which files a second matching entry for the same command.
  cap.permissions = {
      std::string(APP_COMMANDS_SET),
      "core:default",
      "core:window:allow-close",
      "core:window:allow-minimize",
      "core:window:allow-set-title",
      "core:window:allow-start-dragging",
      "core:window:allow-toggle-maximize",
      "core:window:allow-is-maximized",
      "core:webview:allow-set-webview-zoom",
      "dialog:default",
      "dialog:allow-ask",
      "dialog:allow-message",
      "dialog:allow-open",
      "dialog:allow-save",
      "fs:default",
      "fs:allow-read-file",
      "fs:allow-read-dir",
      "fs:allow-mkdir",
      "fs:allow-exists",
      "fs:allow-stat",
      "fs:allow-write-file",
      "fs:allow-write-text-file",
      "fs:scope-appdata-recursive",
      "notification:default",
      "deep-link:default",
      "process:allow-restart",
      "shell:allow-open",
      "updater:default",
  };
  return cap;
}

AccessTable resolve_access(std::map<std::string, Manifest, std::less<>> manifests,
                           const std::vector<Capability>& capabilities) {
  AccessTable table;
  // has_app_manifest is read before the manifests move into the table.
  table.has_app_manifest = manifests.contains(APP_MANIFEST_KEY);
  {
    // The resolver lives only in this block, as it refers to manifests, which is moved out right
    // after.
    Resolver resolver(manifests, table);
    for (const auto& cap : capabilities)
      for (const auto& p : cap.permissions) resolver.grant(cap, p);
  }
  table.manifests = std::move(manifests);
  return table;
}

AccessTable build_access_table() {
  // The process table: every manifest and the one capability of window "main".
  return resolve_access(build_manifests(), {main_capability()});
}

}  // namespace orvu::context
