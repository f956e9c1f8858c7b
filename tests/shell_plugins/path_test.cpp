// The path helpers and the routing of display-free plug-in calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/access.hpp"
#include "context/app_context.hpp"
#include "core/error.hpp"
#include "shell/plugins/desktop_support.hpp"
#include "shell/plugins/path.hpp"
#include "shell/plugins/router.hpp"
#include "support/temp_dir.hpp"

namespace orvu::shell::plugins {
namespace {

using nlohmann::json;

// Returns the AppError display text from routing, or "<no error>" when the call returns.
std::string error_of(std::string_view key, const json& args) {
  try {
    route_plugin_call(key, args);
  } catch (const AppError& e) {
    return e.display();
  }
  return "<no error>";
}

TEST(PathHelpers, Operations) {
  struct Case {
    const char* op;
    json args;
    json result;
  };
  // normalize keeps a leading ".." only for relative paths, drops it at the root, and turns ""
  // into ".". join lets "../c" climb out of "b". resolve restarts at each absolute part, so "/z"
  // wins. extname gives the last suffix without its dot.
  const Case cases[] = {
      {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d"},
      {"normalize", {{"path", "a/../../b"}}, "../b"},
      {"normalize", {{"path", "/../x"}}, "/x"},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt"},
      {"join", {{"paths", json::array()}}, "."},
      {"resolve", {{"paths", {"/x", "y", "/z", "w"}}}, "/z/w"},
      {"basename", {{"path", "/a/b.tar.gz"}}, "b.tar.gz"},
      {"basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, "b.tar"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"dirname", {{"path", "/a/b/c"}}, "/a/b"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "a"}}, "."},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_invoke(c.op, c.args), c.result) << c.op << " " << c.args.dump();
  // A leading-dot name has no extension, and "/" has no base name; both throw.
  EXPECT_THROW(path_invoke("extname", {{"path", "/a/.profile"}}), AppError);
  EXPECT_THROW(path_invoke("basename", {{"path", "/"}}), AppError);
}

TEST(PathHelpers, BaseDirectories) {
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  test::ScopedEnv home("HOME", (dir.path() / "home").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  // The user-dirs file is read from XDG_CONFIG_HOME, and $HOME in it expands to the HOME set
  // above, so Download resolves to home/Fetched.
  test::write_file(dir.path() / "cfg" / "user-dirs.dirs",
                   "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_MUSIC_DIR=\"$HOME/\"\n");
  // A path is added only when given, joined under the chosen base folder.
  auto resolve = [](int dir, json path = nullptr) {
    json args = {{"directory", dir}};
    if (!path.is_null()) args["path"] = path;
    return path_invoke("resolve_directory", args);
  };
  EXPECT_EQ(resolve(int(BaseDirectory::AppData)), (dir.path() / "com.orvu.app").string());
  EXPECT_EQ(resolve(int(BaseDirectory::AppData), "figures/x.png"),
            (dir.path() / "com.orvu.app/figures/x.png").string());
  EXPECT_EQ(resolve(int(BaseDirectory::Home)), (dir.path() / "home").string());
  EXPECT_EQ(resolve(int(BaseDirectory::AppConfig)), (dir.path() / "cfg/com.orvu.app").string());
  EXPECT_EQ(resolve(int(BaseDirectory::Download)), (dir.path() / "home/Fetched").string());
  // A user folder set to the home folder itself counts as not configured.
  EXPECT_THROW(resolve(int(BaseDirectory::Audio)), AppError);
  // A number naming no base folder throws.
  EXPECT_THROW(resolve(999), AppError);
}

TEST(PluginRouting, AnswersWhatNeedsNoDisplay) {
  context::ensure_app_context();
  // Name, version and identifier come from the app context set up above.
  EXPECT_EQ(route_plugin_call("plugin:app|name", json::object()), "Orvu");
  EXPECT_EQ(route_plugin_call("plugin:app|version", json::object()), "0.3.2");
  EXPECT_EQ(route_plugin_call("plugin:app|identifier", json::object()), "com.orvu.app");
  EXPECT_EQ(route_plugin_call("plugin:path|join", {{"paths", {"/a", "b"}}}), "/a/b");

  // Window, dialog, notification, menu, event, listener and app commands such as db_execute are
  // not display-free.
  for (auto key :
       {"plugin:window|close", "plugin:dialog|open", "plugin:notification|notify",
        "plugin:menu|new", "plugin:event|listen", "plugin:app|register_listener", "db_execute"})
    EXPECT_FALSE(is_display_free(key)) << key;

  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  test::write_file(dir.path() / "com.orvu.app" / "n.txt", "note");
  EXPECT_EQ(route_plugin_call("plugin:fs|read_text_file",
                              {{"path", (dir.path() / "com.orvu.app" / "n.txt").string()}}),
            "note");
  // A path outside the app folder is refused through routing, just as it is by the fs plug-in
  // directly.
  EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", "/etc/hostname"}}),
            "forbidden path: /etc/hostname");
}

// Every operation in the unsupported list is admitted by the access table for "main" and counts as
// display-free. Routing it still throws the "not supported on this desktop" error.
TEST(PluginRouting, OtherDesktopsOperationsAreGrantedButUnsupported) {
  const auto& access = context::build_access_table();
  ASSERT_FALSE(unsupported_on_this_desktop().empty());
  for (auto key : unsupported_on_this_desktop()) {
    EXPECT_TRUE(access.check(key, "main", true)) << key;  // the table admits them
    EXPECT_TRUE(is_display_free(key)) << key;
    EXPECT_EQ(error_of(key, json::object()),
              "Command " + std::string(key) + " is not supported on this desktop");
  }
  // Menu and tray operations are not in the unsupported list.
  EXPECT_FALSE(is_unsupported_on_this_desktop("plugin:menu|set_as_app_menu"));
  EXPECT_FALSE(is_unsupported_on_this_desktop("plugin:tray|set_icon"));
}

}  // namespace
}  // namespace orvu::shell::plugins
