#include <gtest/gtest.h>

#include <cstring>

#include "core/error.hpp"
#include "workspace/guard.hpp"
#include "ws_fixture.hpp"

namespace orvu::workspace {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using test::io_text;

constexpr const char* DOTDOT = "Invalid path: contains '..'";
constexpr const char* ESCAPES = "Path escapes workspace directory";

// The guard's answer: the target relative to the root, or the error's display text.
std::string judge(std::string_view text) {
  try {
    auto p = resolve_workspace_path(text);
    return "ok:" + p.target.lexically_relative(p.root).string();
  } catch (const AppError& e) {
    return e.display();
  }
}

class Guard : public test::WorkspaceTest {};

TEST_F(Guard, Table) {
  put("notes/a.md", "a");
  put("inside/b.md", "b");
  link("in_link", ws() / "inside");
  link("out", outside());
  link("out_file", outside() / "secret.md");
  link("dangling_out", outside() / "new.md");
  link("dangling_in", ws() / "inside" / "later.md");
  link("ws2", sibling());
  link("loop", ws() / "loop");

  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "ok:."},
      {".", "ok:."},
      {"./", "ok:./"},
      {"notes/a.md", "ok:notes/a.md"},
      {"./notes/.", "ok:./notes/."},  // joined as given
      // New paths several levels deep pass; only the root is created.
      {"x/y/z/new.md", "ok:x/y/z/new.md"},
      // ".." anywhere, even where it names no parent.
      {"..", DOTDOT},
      {"a/../b", DOTDOT},
      {"notes..md", DOTDOT},
      {"a..b/c.txt", DOTDOT},
      {"../outside/secret.md", DOTDOT},
      // Absolute texts, existing or not.
      {"/etc/hostname", ESCAPES},
      {(outside() / "secret.md").string(), ESCAPES},
      {(outside() / "missing" / "new.md").string(), ESCAPES},
      {ws().string() + "2/note.md", ESCAPES},
      // Links: judged by where they lead, the link itself and anything below it.
      {"in_link/b.md", "ok:in_link/b.md"},
      {"in_link/new.md", "ok:in_link/new.md"},
      {"dangling_in", "ok:dangling_in"},
      {"out", ESCAPES},
      {"out/secret.md", ESCAPES},
      {"out/sub/new/deeper.md", ESCAPES},
      {"out_file", ESCAPES},
      {"dangling_out", ESCAPES},
      {"dangling_out/below.md", ESCAPES},
      // Through a link into the sibling folder named like the root.
      {"ws2", ESCAPES},
      {"ws2/note.md", ESCAPES},
      // Control characters, NUL first (it would cut every system call short).
      {std::string("a\0b.md", 6), io_text(EINVAL)},
      {"tab\there.md", io_text(EINVAL)},
      {"line\nbreak.md", io_text(EINVAL)},
      {"\x1b[31m.md", io_text(EINVAL)},
      // Links that loop are the system's error.
      {"loop", io_text(ELOOP)},
      // The guard does not judge length: the file system does, when the command uses it.
      {std::string(300, 'a') + ".md", "ok:" + std::string(300, 'a') + ".md"},
  };
  auto before = outside_state();
  for (const auto& c : cases) EXPECT_EQ(judge(c.text), c.expected) << "text: " << c.text;
  EXPECT_EQ(outside_state(), before);
  EXPECT_FALSE(fs::exists(ws() / "x"));
}

TEST_F(Guard, RootIsCreatedOnEveryCallEvenWhenRefused) {
  fs::remove_all(ws());
  EXPECT_EQ(judge("../x"), DOTDOT);
  EXPECT_TRUE(fs::is_directory(ws()));
  fs::remove_all(ws());
  auto p = resolve_workspace_path("");
  EXPECT_EQ(p.root, app() / "workspace");
  EXPECT_EQ(p.target, p.root);
  EXPECT_TRUE(fs::is_directory(ws()));
}

TEST_F(Guard, WorkspaceRootReachedThroughALinkStillGuards) {
  // The root itself may be a link (a workspace moved elsewhere): its destination is the root.
  fs::path real = app_.root() / "real-workspace";
  fs::create_directories(real / "n");
  fs::remove_all(ws());
  fs::create_symlink(real, ws());
  EXPECT_EQ(judge("n/a.md"), "ok:n/a.md");
  EXPECT_EQ(judge((real / "n").string()), "ok:" + (real / "n").lexically_relative(ws()).string())
      << "an absolute text that names the root's destination is inside it";
  EXPECT_EQ(judge((outside() / "secret.md").string()), ESCAPES);
}

TEST_F(Guard, IsWorkspaceRoot) {
  for (const char* text : {"", ".", "./", "./.", ".//."})
    EXPECT_TRUE(is_workspace_root(resolve_workspace_path(text))) << text;
  for (const char* text : {" ", "a", "./a", "a/."})
    EXPECT_FALSE(is_workspace_root(resolve_workspace_path(text))) << text;
}

class AppDataGuard : public test::WorkspaceTest {};

TEST_F(AppDataGuard, Table) {
  write_file(app() / "documents" / "r.pdf", "%PDF");
  fs::create_symlink(outside() / "secret.md", app() / "to_outside.md");
  fs::create_symlink(app() / "documents" / "r.pdf", app() / "to_inside.pdf");
  write_file(app_.root() / "com.orvu.app2" / "x.md", "x");

  auto judge_file = [](const std::string& text) {
    try {
      return "ok:" + app_data_file_guard(text).string();
    } catch (const AppError& e) {
      return e.display();
    }
  };
  const std::string denied = "Access denied: path outside app data directory";
  const std::string inside = (fs::canonical(app()) / "documents" / "r.pdf").string();
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {(app() / "documents" / "r.pdf").string(), "ok:" + inside},
      {(app() / "to_inside.pdf").string(), "ok:" + inside},
      {(app() / "documents" / "." / "r.pdf").string(), "ok:" + inside},
      {(outside() / "secret.md").string(), denied},
      {(app() / "to_outside.md").string(), denied},
      {(app() / ".." / "outside" / "secret.md").string(), denied},
      {(app_.root() / "com.orvu.app2" / "x.md").string(), denied},
      {"/etc/hostname", denied},
      {(app() / "missing.pdf").string(),
       "Not found: File not found: " + (app() / "missing.pdf").string()},
      {std::string("a\0b", 3), "Not found: File not found: " + std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_file(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace orvu::workspace
