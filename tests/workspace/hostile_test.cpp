// Every workspace command against the same hostile paths: each is refused with the guard's text
// (or, for a name too long for the file system, that command's own answer), and nothing outside
// the workspace changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ws_fixture.hpp"

namespace orvu::workspace {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using nlohmann::json;
using test::args_of;
using test::io_text;

// Refused calls are compared whole against these texts, so they must match the guard's wording
// exactly.
constexpr const char* DOTDOT = "Invalid path: contains '..'";
constexpr const char* ESCAPES = "Path escapes workspace directory";

// One command under test: its name, how a path is placed in its arguments, and its own answer for
// an over-long name. ws_rename appears twice, so each path is tried as both source and
// destination.
struct Command {
  const char* name;
  // The call's arguments for a path.
  std::function<json(const std::string&)> args;
  // What the command answers for an over-long name: an error text, or "" for an empty listing.
  std::string too_long;
};

class Hostile : public test::WorkspaceTest {};

// Each of the nine command entries is called with each of the eighteen paths, then with the long
// name. After each command, the state outside, ok.md and the out link are checked, so any change
// is pinned to that command.
TEST_F(Hostile, EveryCommandRefusesEveryHostilePath) {
  put("ok.md", "ok");
  link("out", outside());
  link("out_file", outside() / "secret.md");
  // The link's target does not exist yet, so a write that followed it would create a file outside
  // and change outside_state.
  link("dangling", outside() / "created-through-link.md");
  link("ws2", sibling());

  // At 303 bytes, this name is longer than the usual 255-byte name limit. The guard passes it, so
  // each command meets ENAMETOOLONG or a not-found answer of its own.
  const std::string long_name = std::string(300, 'n') + ".md";
  const std::string not_found = "Not found: File not found: " + long_name;
  const std::vector<Command> commands = {
      {"ws_list",
       [](auto& p) {
         return json{{"path", p}};
       },
       ""},
      {"ws_read",
       [](auto& p) {
         return json{{"path", p}};
       },
       not_found},
      {"ws_read_binary",
       [](auto& p) {
         return json{{"path", p}, {"max_bytes", 10}};
       },
       not_found},
      {"ws_write",
       [](auto& p) {
         return json{{"path", p}, {"content", "pwned"}};
       },
       io_text(ENAMETOOLONG)},
      {"ws_write_binary",
       [](auto& p) {
         return json{{"path", p}, {"data", {112, 119}}};
       },
       io_text(ENAMETOOLONG)},
      {"ws_mkdir",
       [](auto& p) {
         // "/sub" is appended so that the hostile path is the parent of the folder to be made, not
         // its last name.
         return json{{"path", p + "/sub"}};
       },
       io_text(ENAMETOOLONG)},
      {"ws_delete",
       [](auto& p) {
         return json{{"path", p}};
       },
       "Not found: Not found: " + long_name},
      {"ws_rename",
       [](auto& p) {
         return json{{"from", p}, {"to", "renamed.md"}};
       },
       "Not found: Not found: " + long_name},
      {"ws_rename",
       [](auto& p) {
         return json{{"from", "ok.md"}, {"to", p}};
       },
       io_text(ENAMETOOLONG)},
  };
  struct Path {
    std::string text;
    std::string expected;
  };
  // Each path expects the same text from every command. In "ok.md\0/../../x", the ".." after the
  // NUL is still caught, and it yields the ".." text rather than EINVAL, so the ".." check comes
  // first.
  const std::vector<Path> paths = {
      {"..", DOTDOT},
      {"a/../b", DOTDOT},
      {"../outside/secret.md", DOTDOT},
      {"/etc/hostname", ESCAPES},
      {(outside() / "secret.md").string(), ESCAPES},
      {(outside() / "new.md").string(), ESCAPES},
      {"out", ESCAPES},
      {"out/secret.md", ESCAPES},
      {"out/new/new.md", ESCAPES},
      {"out_file", ESCAPES},
      {"dangling", ESCAPES},
      {"ws2", ESCAPES},
      {"ws2/note.md", ESCAPES},
      {(sibling() / "note.md").string(), ESCAPES},
      {std::string("ok.md\0/../../x", 14), DOTDOT},
      {std::string("ok\0.md", 6), io_text(EINVAL)},
      {"ok\x01.md", io_text(EINVAL)},
      {"new\nline.md", io_text(EINVAL)},
  };
  auto before = outside_state();
  for (const auto& c : commands) {
    for (const auto& p : paths) {
      EXPECT_EQ(test::call_error(c.name, args_of(c.args(p.text))), p.expected)
          << c.name << " " << c.args(p.text).dump();
    }
    // The long name passes the guard, so call, which returns either outcome, shows the command's
    // own answer.
    auto reply = test::call(c.name, args_of(c.args(long_name)));
    if (c.too_long.empty())
      EXPECT_EQ(reply.value, (json{{"entries", json::array()}, {"root", ws().string()}}));
    else
      EXPECT_EQ(reply.value, c.too_long) << c.name;
    EXPECT_EQ(outside_state(), before) << c.name;
    EXPECT_EQ(test::read_file(ws() / "ok.md"), "ok") << c.name;
    EXPECT_TRUE(fs::is_symlink(ws() / "out")) << c.name;
  }
}

// A FIFO opened for reading would block without a writer, and the 3,000,000-byte log is over the
// grep size limit. A walk that followed links or read these would hang, or would find more than
// in.md.
TEST_F(Hostile, WalksNeverLeaveTheWorkspace) {
  put("in.md", "alpha inside");
  link("out", outside());                            // outside/sub/x.md holds alpha
  link("secret-alpha.md", outside() / "secret.md");  // a link to a text file outside
  link("ws2", sibling());
  ASSERT_EQ(mkfifo((ws() / "alpha-fifo.md").c_str(), 0600), 0);
  put("alpha-huge.log", std::string(3'000'000, 'a') + "\nalpha\n");

  // Only in.md matches: link targets outside, the FIFO and the oversized log are all left out.
  auto grep = test::call_ok("ws_grep", args_of({{"query", "alpha"}, {"limit", 100}}));
  EXPECT_EQ(grep, json::parse(R"([{"path":"in.md","line_number":1,"line":"alpha inside"}])"));

  // A name search lists the links themselves, never what is behind them.
  auto names = test::call_ok("ws_search", args_of({{"query", ""}}));
  // A set, because this check is about which entries appear, not their order.
  std::set<std::string> paths;
  for (const auto& e : names) paths.insert(e["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"in.md", "out", "secret-alpha.md", "ws2", "alpha-fifo.md",
                                          "alpha-huge.log"}));
}

}  // namespace
}  // namespace orvu::workspace
