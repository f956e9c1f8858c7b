/*
 * Drives the workspace commands for writing, making folders, deleting and renaming through call_ok
 * and call_error, then checks the files on disk and the rows of the versions table. The Writing
 * fixture swaps the global clock for one that reads now_, so a test moves time only by adding to
 * now_; that is how the per-minute version throttle is stepped. The write helper sends a path,
 * content and optional reason and expects a null result, and versions() lists the saved copies
 * oldest first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/time_text.hpp"
#include "ws_fixture.hpp"

namespace orvu::workspace {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using nlohmann::json;
using test::args_of;
using test::call_error;
using test::call_ok;
using test::sql_rows;

// Orders by taken_at and then by rowid, so copies taken within one fixed clock tick still come
// back in the order they were inserted.
json versions() {
  return sql_rows(
      "SELECT org_id, path, reason, content, size, kind FROM versions ORDER BY taken_at, rowid");
}

class Writing : public test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // The lambda captures this and reads now_ on each call, so later changes to now_ take effect
    // at once; TearDown clears it so the global clock never outlives the fixture.
    core::set_clock_for_testing([this] { return now_; });
  }
  void TearDown() override { core::set_clock_for_testing(nullptr); }
  // A null reason leaves the field out, and the command then stores its default reason, which the
  // throttle test shows as "user".
  void write(const std::string& path, const std::string& content, json reason = nullptr) {
    json a = {{"path", path}, {"content", content}};
    if (!reason.is_null()) a["reason"] = reason;
    EXPECT_EQ(call_ok("ws_write", args_of(a)), nullptr);
  }
  // Milliseconds: adding 30'000 and then 31'000 puts the clock 30 s and then 61 s after the first
  // copy.
  std::int64_t now_ = 1'750'000'000'000;
};

TEST_F(Writing, NewFileMakesItsFoldersAndNoVersion) {
  write("a/b/c.md", "first");
  EXPECT_EQ(read_file(ws() / "a" / "b" / "c.md"), "first");
  EXPECT_EQ(versions(), json::array());
}

// Trace: "two" keeps "one" at t0; the repeat of "two" changes nothing; "three" at t0+30 s is under
// a minute, so no copy; "four" at t0+61 s keeps "three".
TEST_F(Writing, VersionOnlyForAChangedWriteAndThrottledPerMinute) {
  write("notes/x.md", "one");
  write("notes/x.md", "two");  // keeps "one"
  write("notes/x.md", "two");  // unchanged: nothing handed over
  now_ += 30'000;
  write("notes/x.md", "three");  // changed, but the newest copy is 30 s old
  now_ += 31'000;
  write("notes/x.md", "four");           // 61 s after the first copy: keeps "three"
  write("notes/x.md", "five", "agent");  // Orvu's own edit is never throttled
  write("notes/x.md", "six", "restore");
  EXPECT_EQ(read_file(ws() / "notes" / "x.md"), "six");
  // Each row pairs the incoming write's reason with the replaced text and its byte count: "three"
  // is 5 bytes and is stored as user, and "four" is stored as agent because the write that
  // replaced it carried that reason.
  EXPECT_EQ(versions(), json::parse(R"([
    ["notes","x.md","user","one",3,"file"],
    ["notes","x.md","user","three",5,"file"],
    ["notes","x.md","agent","four",4,"file"],
    ["notes","x.md","restore","five",4,"file"]])"));
}

TEST_F(Writing, VersionItemIsTheSpaceAndTheRestOfThePath) {
  // Five bytes, two of them two-byte characters, so the stored size counts bytes and not
  // characters; org_id takes the first segment and path keeps the rest.
  write("space-1/deep/er/n.md", "\xC3\xA9t\xC3\xA9");
  write("space-1/deep/er/n.md", "new", "anything");
  // A top-level file has no space: never a version.
  write("readme.txt", "a");
  write("readme.txt", "b");
  EXPECT_EQ(versions(),
            json::parse(R"([["space-1","deep/er/n.md","anything","\u00e9t\u00e9",5,"file"]])"));
}

TEST_F(Writing, OldTextThatIsNotUtf8IsReplacedWithoutAVersion) {
  // put writes the raw bytes directly, without going through the command, so the old text is not
  // valid UTF-8.
  put("s/bin.md", "\xFF\xFE");
  write("s/bin.md", "text");
  EXPECT_EQ(read_file(ws() / "s" / "bin.md"), "text");
  EXPECT_EQ(versions(), json::array());
}

TEST_F(Writing, AFailingVersionStepDoesNotStopTheSave) {
  write("s/a.md", "old");
  // With the table gone, the version insert on the next changed write must fail, yet the file is
  // still replaced.
  test::sql_run("DROP TABLE versions");
  write("s/a.md", "new");
  EXPECT_EQ(read_file(ws() / "s" / "a.md"), "new");
}

TEST_F(Writing, WriteFailures) {
  fs::create_directories(ws() / "folder");
  put("file.md", "x");
  // A path that names an existing folder fails with the system's EISDIR text.
  EXPECT_EQ(call_error("ws_write", args_of({{"path", "folder"}, {"content", "x"}})),
            test::io_text(EISDIR));
  // A path whose parent is a regular file fails with EEXIST when the folders are made.
  EXPECT_EQ(call_error("ws_write", args_of({{"path", "file.md/inner.md"}, {"content", "x"}})),
            test::io_text(EEXIST));
  EXPECT_EQ(call_error("ws_write", args_of({{"path", "n.md"}})),
            "invalid args `args` for command `ws_write`: missing field `content`");
}

// A rewrite replaces the file whole: a reader sees the old text or the new, never a torn or empty
// file, and the file keeps its mode.
TEST_F(Writing, RewritesAreWholeForReadersAndKeepTheMode) {
  // One MiB each, large enough that a reader racing the rewrite has a real chance of seeing it
  // partly written.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  put("big.md", a);
  // An unusual mode, so a rewrite that recreated the file with default permissions would show up.
  fs::permissions(ws() / "big.md", fs::perms(0640));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_file(ws() / "big.md");
      ++reads;
      if (seen != a && seen != b) ++torn;
    }
  });
  for (int i = 0; i < 40; ++i) write("big.md", i % 2 ? a : b, "agent");
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(fs::status(ws() / "big.md").permissions() & fs::perms::all, fs::perms(0640));
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // Lists only the top level, which is where a temporary file beside big.md would appear.
  for (const auto& e : fs::directory_iterator(ws())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"big.md"});
}

TEST_F(Writing, WriteBinary) {
  struct Case {
    json data;
    std::string expected;  // file content, or the error text
    bool ok;
  };
  const Case cases[] = {
      {json::array({0, 255, 10}), std::string("\0\xff\n", 3), true},
      {json::array(), "", true},
      {json::array({256}),
       "invalid args `args` for command `ws_write_binary`: invalid value: integer `256`, expected "
       "u8",
       false},
      {json::array({-1}),
       "invalid args `args` for command `ws_write_binary`: invalid value: integer `-1`, expected "
       "u8",
       false},
      {json::array({"a"}),
       "invalid args `args` for command `ws_write_binary`: invalid type: string \"a\", expected u8",
       false},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so the existence check after a failed call cannot be fooled by an
    // earlier success.
    fs::remove(ws() / "b" / "f.bin");
    auto a = args_of({{"path", "b/f.bin"}, {"data", c.data}});
    if (c.ok) {
      EXPECT_EQ(call_ok("ws_write_binary", a), nullptr);
      EXPECT_EQ(read_file(ws() / "b" / "f.bin"), c.expected);
    } else {
      EXPECT_EQ(call_error("ws_write_binary", a), c.expected);
      EXPECT_FALSE(fs::exists(ws() / "b" / "f.bin"));
    }
  }
}

TEST_F(Writing, Mkdir) {
  EXPECT_EQ(call_ok("ws_mkdir", args_of({{"path", "a/b/c"}})), nullptr);
  EXPECT_TRUE(fs::is_directory(ws() / "a" / "b" / "c"));
  put("a/b/c/keep.md", "k");
  EXPECT_EQ(call_ok("ws_mkdir", args_of({{"path", "a/b/c"}})), nullptr);
  EXPECT_EQ(read_file(ws() / "a" / "b" / "c" / "keep.md"), "k");
  EXPECT_EQ(call_error("ws_mkdir", args_of({{"path", "a/b/c/keep.md"}})), test::io_text(EEXIST));
}

TEST_F(Writing, DeleteFilesFoldersAndLinks) {
  put("t/a/b/c.md", "x");
  put("keep/k.md", "k");
  // One link stays inside the workspace, one leads outside it, and "gone" points at t, so deleting
  // t leaves "gone" dangling.
  link("t/a/to_keep", ws() / "keep");
  link("t/a/to_outside", outside());
  link("gone", ws() / "t");
  auto before = test::tree_of(outside());

  EXPECT_EQ(call_ok("ws_delete", args_of({{"path", "t"}})), nullptr);
  // symlink_status looks at the path itself, so this also passes only if t is gone rather than
  // replaced by a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws() / "t")));
  // Links inside were removed as links: what they led to is untouched.
  EXPECT_EQ(read_file(ws() / "keep" / "k.md"), "k");
  EXPECT_EQ(test::tree_of(outside()), before);

  put("one.md", "1");
  EXPECT_EQ(call_ok("ws_delete", args_of({{"path", "one.md"}})), nullptr);
  EXPECT_FALSE(fs::exists(ws() / "one.md"));

  // A link to a folder is removed as a link.
  link("k2", ws() / "keep");
  EXPECT_EQ(call_ok("ws_delete", args_of({{"path", "k2"}})), nullptr);
  EXPECT_EQ(read_file(ws() / "keep" / "k.md"), "k");

  EXPECT_EQ(call_error("ws_delete", args_of({{"path", "missing.md"}})),
            "Not found: Not found: missing.md");
}

TEST_F(Writing, DeleteAndRenameRefuseTheRoot) {
  put("space-a/n.md", "a");
  put("space-b/n.md", "b");
  auto before = test::tree_of(ws());
  // Every spelling of the workspace root, including the empty path, must be refused in the same
  // way.
  for (const char* root : {"", ".", "./", "./."}) {
    EXPECT_EQ(call_error("ws_delete", args_of({{"path", root}})),
              "The workspace folder itself cannot be deleted.")
        << root;
    EXPECT_EQ(call_error("ws_rename", args_of({{"from", root}, {"to", "elsewhere"}})),
              "The workspace folder itself cannot be renamed or moved.")
        << root;
  }
  EXPECT_EQ(test::tree_of(ws()), before);
}

TEST_F(Writing, RenameNeverReplaces) {
  put("a.md", "A");
  put("b.md", "B");
  fs::create_directories(ws() / "dir");
  link("dangling", ws() / "nowhere.md");
  // A dangling link still counts as occupied, and the empty target resolves to the root, which
  // always exists.
  const char* targets[] = {"b.md", "dir", "dangling", ""};
  for (const char* to : targets) {
    EXPECT_EQ(call_error("ws_rename", args_of({{"from", "a.md"}, {"to", to}})),
              std::string("Already exists: ") + to)
        << to;
  }
  EXPECT_EQ(read_file(ws() / "a.md"), "A");
  EXPECT_EQ(read_file(ws() / "b.md"), "B");
  EXPECT_TRUE(fs::is_symlink(ws() / "dangling"));

  // Into a folder that does not exist yet: it is made first. Folders move whole.
  EXPECT_EQ(call_ok("ws_rename", args_of({{"from", "a.md"}, {"to", "new/deep/a2.md"}})), nullptr);
  EXPECT_EQ(read_file(ws() / "new" / "deep" / "a2.md"), "A");
  EXPECT_EQ(call_ok("ws_rename", args_of({{"from", "new"}, {"to", "moved"}})), nullptr);
  EXPECT_EQ(read_file(ws() / "moved" / "deep" / "a2.md"), "A");

  // The doubled prefix is the exact text the command returns.
  EXPECT_EQ(call_error("ws_rename", args_of({{"from", "gone.md"}, {"to", "x.md"}})),
            "Not found: Not found: gone.md");
  // A folder into itself is the system's refusal.
  EXPECT_EQ(call_error("ws_rename", args_of({{"from", "moved"}, {"to", "moved/inner"}})),
            test::io_text(EINVAL));
}

}  // namespace
}  // namespace orvu::workspace
