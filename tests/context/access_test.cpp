// The access table: what window "main" may call, what every other caller may not, and how the
// permissions resolve.
#include <gtest/gtest.h>

#include <set>

#include "context/access.hpp"
#include "context/permissions.hpp"
#include "core/command_table.hpp"

namespace orvu::context {
namespace {

// A function-local static builds the table once, on first use, and every test below reads that one
// const copy.
const AccessTable& table() {
  static const AccessTable t = build_access_table();
  return t;
}

// Only the exact label "main" from a local page is admitted, and only for keys the table grants. A
// refusal carries the text "Command <key> not allowed by ACL"; an admission carries at least one
// entry.
TEST(Access, AdmissionTable) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"db_execute", "main", true, true},
      {"data_dir", "main", true, true},
      {"db_execute", "python-run-1", true, false},
      {"plugin:event|listen", "python-run-1", true, false},
      {"db_execute", "render-check-7", true, false},
      {"db_execute", "Main", true, false},
      {"db_execute", "main2", true, false},
      {"db_execute", "main", false, false},  // a page of another origin or a sub-frame
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|close", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:webview|set_webview_zoom", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:fs|read_text_file", "main", true, true},
      {"plugin:fs|write_file", "main", true, true},
      {"plugin:fs|write", "main", true, true},
      {"plugin:fs|stat", "main", true, true},
      {"plugin:fs|remove", "main", true, false},
      {"plugin:fs|rename", "main", true, false},
      {"plugin:fs|copy_file", "main", true, false},
      {"plugin:fs|watch", "main", true, false},
      {"plugin:shell|open", "main", true, true},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:shell|kill", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:dialog|confirm", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:menu|set_as_help_menu_for_nsapp", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      // Names the table does not hold: refused by the table, before any dispatcher.
      {"no_such_command", "main", true, false},
      {"DB_EXECUTE", "main", true, false},
      {"db_execute ", "main", true, false},
      {"plugin:fs", "main", true, false},
  };
  for (const auto& c : cases) {
    Admission a = table().check(c.key, c.window, c.local);
    EXPECT_EQ(a.allowed, c.allowed) << c.key << " from " << c.window << (c.local ? "" : " remote");
    if (a.allowed) {
      EXPECT_FALSE(a.entries.empty()) << c.key;
    } else {
      EXPECT_EQ(a.refusal, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

// The 245 granted keys split into 111 app commands and 134 plugin commands. The per-group counts
// below sum to 134 (31+5+7+4+8+5+22+11+1+5+12+1+1+16+4+1). Every entry is local-only, for window
// "main", with no webviews and no scope.
TEST(Access, ExactlyTheGrantedKeys) {
  const AccessTable& t = table();
  EXPECT_TRUE(t.has_app_manifest);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_EQ(t.manifests.size(), 18u);

  std::map<std::string, size_t> per_group;
  size_t app_commands = 0;
  for (const auto& [key, entries] : t.allowed) {
    ASSERT_FALSE(entries.empty()) << key;
    for (const auto& e : entries) {
      EXPECT_EQ(e.context, AccessEntry::Context::Local);
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope);
    }
    // The group is the text between "plugin:" (7 characters) and '|'. For example,
    // "plugin:fs|stat" has '|' at index 9, so substr(7, 2) gives "fs".
    if (key.starts_with("plugin:"))
      ++per_group[key.substr(7, key.find('|') - 7)];
    else
      ++app_commands;
  }
  EXPECT_EQ(t.allowed.size(), 245u);
  EXPECT_EQ(app_commands, 111u);
  const std::map<std::string, size_t> expected = {
      {"window", 31},   {"webview", 5},       {"app", 7},     {"event", 4},
      {"path", 8},      {"image", 5},         {"menu", 22},   {"tray", 11},
      {"resources", 1}, {"dialog", 5},        {"fs", 12},     {"process", 1},
      {"shell", 1},     {"notification", 16}, {"updater", 4}, {"deep-link", 1},
  };
  EXPECT_EQ(per_group, expected);
}

// The file-system plugin may reach only $APPDATA itself and everything below it. It has no deny
// entries and is the only global scope.
TEST(Access, FileSystemScopeIsTheDataFolder) {
  const Scope* fs = table().global_scope("fs");
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->allow.size(), 2u);
  EXPECT_EQ(fs->allow[0].path, "$APPDATA");
  EXPECT_EQ(fs->allow[1].path, "$APPDATA/**");
  EXPECT_TRUE(fs->deny.empty());
  EXPECT_EQ(table().global_scopes.size(), 1u);
}

TEST(Access, ChannelReadBypassesTheCheck) {
  // The channel fetch key is admitted even for a window other than main and a remote caller.
  EXPECT_TRUE(table().check(CHANNEL_FETCH_KEY, "python-run-3", false));
}

// 222 permissions are one allow and one deny for each of the 111 commands. The single set lists
// the allow ids in core::COMMANDS order; for example db_execute becomes "allow-db-execute".
TEST(AppPermissions, EveryCommandHasItsPermissionPair) {
  Manifest m = build_app_manifest();
  EXPECT_EQ(m.permissions.size(), 222u);
  EXPECT_FALSE(m.default_permission);
  ASSERT_EQ(m.permission_sets.size(), 1u);
  const PermissionSet& set = m.permission_sets.at("app-commands");
  EXPECT_EQ(set.description, "");
  ASSERT_EQ(set.permissions.size(), 111u);
  EXPECT_EQ(set.permissions.front(), "allow-db-execute");
  EXPECT_EQ(set.permissions.back(), "allow-data-dir");
  for (size_t i = 0; i < set.permissions.size(); ++i)
    EXPECT_EQ(set.permissions[i], allow_permission_id(core::COMMANDS[i].name));

  const Permission& allow = m.permissions.at("allow-attachment-read-base64");
  EXPECT_EQ(allow.commands_allow, std::vector<std::string>{"attachment_read_base64"});
  EXPECT_TRUE(allow.commands_deny.empty());
  const Permission& deny = m.permissions.at("deny-attachment-read-base64");
  EXPECT_TRUE(deny.commands_allow.empty());
  EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"attachment_read_base64"});
}

// Adding the deny permission refuses db_execute only. db_transaction, granted by the same set,
// still passes.
TEST(AppPermissions, ADenialOutweighsTheSet) {
  Capability cap = main_capability();
  cap.permissions.push_back("deny-db-execute");
  AccessTable t = resolve_access(build_manifests(), {cap});
  EXPECT_FALSE(t.check("db_execute", "main", true));
  EXPECT_TRUE(t.check("db_transaction", "main", true));
}

// With the app manifest and its set removed, app command names are no longer checked for any
// caller or origin. Plugin keys stay under the table, so a key the capability does not grant is
// still refused.
TEST(AppPermissions, WithoutAnAppManifestAppCommandsGoUnchecked) {
  auto manifests = build_manifests();
  manifests.erase(std::string(APP_MANIFEST_KEY));
  Capability cap = main_capability();
  cap.permissions.erase(cap.permissions.begin());  // "app-commands" lives in that manifest
  AccessTable t = resolve_access(std::move(manifests), {cap});
  EXPECT_FALSE(t.has_app_manifest);
  EXPECT_TRUE(t.check("anything_at_all", "python-run-1", false));
  EXPECT_FALSE(t.check("plugin:fs|remove", "main", true));
}

// The remote grant admits only pages whose URL matches its pattern. A local caller in main is
// refused, because this capability is not local.
TEST(AppPermissions, RemoteGrantsMatchTheirPagesOnly) {
  Capability cap;
  cap.identifier = "remote";
  cap.windows = {"main"};
  cap.local = false;
  cap.remote_urls = {"https://docs.orvu.app/*"};
  cap.permissions = {"core:event:allow-listen"};
  AccessTable t = resolve_access(build_manifests(), {cap});
  EXPECT_TRUE(t.check("plugin:event|listen", Caller{"main", {}, false, "https://docs.orvu.app/a"}));
  EXPECT_FALSE(t.check("plugin:event|listen", Caller{"main", {}, false, "https://evil.test/a"}));
  EXPECT_FALSE(t.check("plugin:event|listen", Caller{"main", {}, true, {}}));
}

}  // namespace
}  // namespace orvu::context
