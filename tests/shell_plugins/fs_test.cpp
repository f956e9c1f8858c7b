// The file-system plug-in on a real temporary data folder: what it does inside the folder, and
// that paths outside it (given plainly, with "..", or through links) are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/error.hpp"
#include "shell/plugins/fs.hpp"
#include "support/temp_dir.hpp"

namespace orvu::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh temporary folder. The app folder com.orvu.app holds notes/a.txt with one
// CRLF and one LF line end, and a sibling "outside" folder holds secret.txt.
class FsPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "com.orvu.app";
    fs::create_directories(app / "notes");
    fs::create_directories(dir.path() / "outside");
    test::write_file(app / "notes" / "a.txt", "line one\r\nline two\n");
    test::write_file(dir.path() / "outside" / "secret.txt", "secret");
  }
  json call(std::string_view op, const json& args) { return fs_invoke(op, args, scope); }
  // Returns the AppError's display text, or "<no refusal>" when the call returns normally.
  std::string refusal(std::string_view op, const json& args) {
    try {
      call(op, args);
    } catch (const AppError& e) {
      return e.display();
    }
    return "<no refusal>";
  }
  // Builds an absolute path inside the app folder, the form the scope expects.
  std::string p(const fs::path& rel) { return (app / rel).string(); }

  test::TempDir dir;
  fs::path app;
  // Members initialise in declaration order, so dir exists before scope. The comma operator runs
  // ensure_app_context before fs_scope, and the scope uses dir.path() directly because app is only
  // set later in SetUp.
  context::PathScope scope = (context::ensure_app_context(), fs_scope(dir.path() / "com.orvu.app"));
};

TEST_F(FsPlugin, WorksInsideTheDataFolder) {
  EXPECT_EQ(call("read_text_file", {{"path", p("notes/a.txt")}}), "line one\r\nline two\n");
  EXPECT_EQ(call("exists", {{"path", p("notes/a.txt")}}), true);
  EXPECT_EQ(call("exists", {{"path", p("notes/none.txt")}}), false);
  EXPECT_EQ(call("exists", {{"path", app.string()}}), true);  // the folder itself is in scope

  // Bytes go in as a JSON array. Appending "+tail" to the three bytes gives 8 bytes, so the
  // expected string gets an explicit length to keep its NUL.
  call("write_file", {{"path", p("notes/b.bin")}, {"data", {0, 1, 255}}});
  EXPECT_EQ(call("read_file", {{"path", p("notes/b.bin")}}), json({0, 1, 255}));
  call("write_text_file",
       {{"path", p("notes/b.bin")}, {"data", "+tail"}, {"options", {{"append", true}}}});
  EXPECT_EQ(test::read_file(app / "notes" / "b.bin"), std::string("\0\x01\xff+tail", 8));

  call("mkdir", {{"path", p("deep/er/est")}, {"options", {{"recursive", true}}}});
  EXPECT_TRUE(fs::is_directory(app / "deep/er/est"));
  // mkdir without recursive on an existing folder is refused.
  EXPECT_NE(refusal("mkdir", {{"path", p("deep")}}), "<no refusal>");  // exists, not recursive

  json entries = call("read_dir", {{"path", app.string()}});
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e["name"].get<std::string>());
  // read_dir lists only the top level, not notes' or deep's contents.
  EXPECT_EQ(names, (std::set<std::string>{"deep", "notes"}));

  json st = call("stat", {{"path", p("notes/a.txt")}});
  EXPECT_EQ(st["isFile"], true);
  // The size is 10 bytes for "line one\r\n" plus 9 for "line two\n", giving 19.
  EXPECT_EQ(st["size"], 19);

  // open returns a resource id and write returns the byte count. The first close succeeds; the
  // second finds the id gone and returns false.
  uint64_t rid =
      call("open", {{"path", p("notes/c.txt")}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_EQ(call("write", {{"rid", rid}, {"data", "hello"}}), 5);
  EXPECT_TRUE(close_fs_resource(rid));
  EXPECT_FALSE(close_fs_resource(rid));
  EXPECT_EQ(test::read_file(app / "notes" / "c.txt"), "hello");

  // Lines come back without their ends, so the \r is dropped too. The third call reports done and
  // closes the resource itself.
  uint64_t lines = call("read_text_file_lines", {{"path", p("notes/a.txt")}});
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", lines}})["line"], "line one");
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", lines}})["line"], "line two");
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", lines}})["done"], true);
  EXPECT_FALSE(close_fs_resource(lines));  // closed at its end
}

TEST_F(FsPlugin, RefusesPathsOutsideTheFolder) {
  // escape links to the outside folder. dangling.txt links to a file in outside that does not
  // exist yet.
  fs::create_directory_symlink(dir.path() / "outside", app / "escape");
  fs::create_symlink(dir.path() / "outside" / "new.txt", app / "dangling.txt");
  const std::string outside = (dir.path() / "outside" / "secret.txt").string();
  const std::string climbing = p("notes/../../outside/secret.txt");
  const std::string via_link = p("escape/secret.txt");
  const std::string dangling = p("dangling.txt");
  struct Case {
    const char* op;
    json args;
    std::string shown;
  };
  const Case cases[] = {
      {"read_text_file", {{"path", outside}}, outside},
      {"read_text_file", {{"path", climbing}}, climbing},
      {"read_file", {{"path", via_link}}, via_link},
      {"exists", {{"path", via_link}}, via_link},
      {"write_text_file", {{"path", dangling}, {"data", "x"}}, dangling},
      {"mkdir", {{"path", p("escape/made")}}, p("escape/made")},
      {"read_dir", {{"path", dir.path().string()}}, dir.path().string()},
      {"open", {{"path", "notes/a.txt"}}, "notes/a.txt"},  // relative
  };
  // Each refusal shows the path exactly as the caller gave it, after "forbidden path: ".
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.op, c.args), "forbidden path: " + c.shown) << c.op << " " << c.shown;
  // The refused write and mkdir left nothing in the outside folder.
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "made"));
}

// With baseDir 14 and XDG_DATA_HOME pointing at the temporary folder, a relative path reads the
// app folder's file. The refusal shows the joined, normalised path, dir/outside/secret.txt, so the
// check runs after joining.
TEST_F(FsPlugin, BaseDirectoryJoinsBeforeTheCheck) {
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(call("read_text_file", {{"path", "notes/a.txt"}, {"options", {{"baseDir", 14}}}}),
            "line one\r\nline two\n");
  EXPECT_EQ(refusal("read_text_file",
                    {{"path", "../outside/secret.txt"}, {"options", {{"baseDir", 14}}}}),
            "forbidden path: " + (app / "../outside/secret.txt").lexically_normal().string());
}

TEST_F(FsPlugin, MalformedArguments) {
  EXPECT_EQ(refusal("read_file", json::object()),
            "invalid args for `read_file`: missing field `path`");
  // 300 fits no byte, and an array is not text, so the data is refused.
  EXPECT_EQ(refusal("write_file", {{"path", p("x")}, {"data", {1, 300}}}),
            "invalid data: expected bytes or text");
  // An id never issued by open is reported with its number.
  EXPECT_EQ(refusal("write", {{"rid", 999999}, {"data", "x"}}), "unknown resource id 999999");
}

}  // namespace
}  // namespace orvu::shell::plugins
