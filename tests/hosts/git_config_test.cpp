// git.json: the strict reader's table, the writer's exact bytes, the listing of team spaces and
// the clearing of a sync folder.
#include "hosts/git_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "support/temp_dir.hpp"

namespace orvu::hosts {
namespace {

namespace fs = std::filesystem;

// FULL sets every key git.json knows, in the order the writer emits them. It gives auto,
// token_rejected_at and reset_by non-default values, so a read that fell back to defaults would
// fail FullFileReadsEveryValue. It also lets each StrictTable row differ from a good file by
// exactly one change.
const char* FULL = R"({
  "remote": "https://github.com/o/r",
  "transport": "https",
  "branch": "main",
  "username": "me",
  "author_name": "Me",
  "author_email": "me@example.com",
  "include": {
    "documents": true,
    "chats": false,
    "attachments": true
  },
  "auto": false,
  "token_rejected_at": "2026-01-02T03:04:05.006Z",
  "reset_by": "laptop",
  "connected_at": "2026-01-01T00:00:00.000Z",
  "host_kind": "github"
})";

// FULL changed as a JSON value, written back as text.
std::string changed(const std::function<void(nlohmann::ordered_json&)>& change) {
  // ordered_json keeps keys in insertion order, so the dump keeps FULL's key order and differs
  // only by the change. A newly added key lands at the end, and dump(2) reproduces the two-space
  // indent.
  auto value = nlohmann::ordered_json::parse(FULL);
  change(value);
  return value.dump(2);
}

// author_name holds a quote, a backslash and non-ASCII letters, so the golden bytes prove the
// first two are escaped while UTF-8 letters are written as they are. auto_sync, token_rejected_at
// and reset_by stay at their defaults, which the writer emits as true, null and null.
GitConfig sample() {
  GitConfig c;
  c.remote = "https://github.com/o/r";
  c.transport = "https";
  c.branch = "main";
  c.username = "me";
  c.author_name = "Zoë \"Z\" \\ Ω";
  c.author_email = "z@example.com";
  c.include = {true, false, true};
  c.connected_at = "2026-01-01T00:00:00.000Z";
  c.host_kind = "github";
  return c;
}

TEST(GitConfigRead, FullFileReadsEveryValue) {
  auto c = parse_git_config(FULL);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->remote, "https://github.com/o/r");
  EXPECT_EQ(c->include, (SyncInclude{true, false, true}));
  EXPECT_FALSE(c->auto_sync);
  EXPECT_EQ(c->token_rejected_at, "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(c->reset_by, "laptop");
  EXPECT_EQ(c->host_kind, "github");
}

TEST(GitConfigRead, StrictTable) {
  using J = nlohmann::ordered_json;
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  std::string remote_twice = FULL;
  // Replacing zero characters inserts a second "remote" line before the transport line. The
  // duplicate key has to be made as text, because assigning into a JSON value would overwrite the
  // first one.
  remote_twice.replace(remote_twice.find("  \"transport\""), 0, "  \"remote\": \"x\",\n");
  const Case cases[] = {
      {"token_rejected_at null", changed([](J& v) { v["token_rejected_at"] = nullptr; }), true},
      {"unknown keys", changed([](J& v) {
         // The unknown value is a nested object holding an array, so skipping an unknown key must
         // not depend on the shape of its value.
         v["future"] = {{"x", J::array({1})}};
       }),
       true},
      {"unknown key in include", changed([](J& v) { v["include"]["extra"] = 1; }), true},
      {"white space around", "\n\t " + std::string(FULL) + " \n", true},
      {"connected_at missing", changed([](J& v) { v.erase("connected_at"); }), false},
      {"host_kind missing", changed([](J& v) { v.erase("host_kind"); }), false},
      {"include lacks attachments", changed([](J& v) { v["include"].erase("attachments"); }),
       false},
      {"remote twice", remote_twice, false},
      {"username null", changed([](J& v) { v["username"] = nullptr; }), false},
      {"auto as a number", changed([](J& v) { v["auto"] = 1; }), false},
      {"include as an array", changed([](J& v) {
         v["include"] = J::array({true, true, true});
       }),
       false},
      {"include switch as text", changed([](J& v) { v["include"]["chats"] = "no"; }), false},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(FULL), false},
      {"trailing text", std::string(FULL) + " {}", false},
      {"an array", "[]", false},
      {"not JSON", "remote=x", false},
      {"empty", "", false},
  };
  // The case name and the full text are printed on failure so the failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(parse_git_config(c.text).has_value(), c.reads) << c.what << "\n" << c.text;

  // Absent auto, token_rejected_at and reset_by read as auto_sync true and two empty optionals.
  // Null is not treated alike for every key: the table accepts it for token_rejected_at but
  // refuses it for username.
  auto c = parse_git_config(changed([](J& v) {
    v.erase("auto");
    v.erase("token_rejected_at");
    v.erase("reset_by");
  }));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->auto_sync);
  EXPECT_EQ(c->token_rejected_at, std::nullopt);
  EXPECT_EQ(c->reset_by, std::nullopt);
}

TEST(GitConfigWrite, GoldenBytesAndRoundTrip) {
  test::TempDir dir;
  // No part of sync/spaces/x exists yet, so the write has to create the missing parent folders
  // itself.
  const fs::path sync = dir.path() / "sync" / "spaces" / "x";
  git_sync_write_config(sync, sample());
  const std::string written = test::read_file(sync / GIT_CONFIG_FILE);
  // The expected bytes use two-space indentation and have no trailing newline, and default values
  // are written out rather than omitted.
  EXPECT_EQ(written, R"({
  "remote": "https://github.com/o/r",
  "transport": "https",
  "branch": "main",
  "username": "me",
  "author_name": "Zoë \"Z\" \\ Ω",
  "author_email": "z@example.com",
  "include": {
    "documents": true,
    "chats": false,
    "attachments": true
  },
  "auto": true,
  "token_rejected_at": null,
  "reset_by": null,
  "connected_at": "2026-01-01T00:00:00.000Z",
  "host_kind": "github"
})");
  EXPECT_EQ(read_git_config(sync), sample());

  // An unknown key is dropped by the next write; nothing else is left beside the file.
  test::write_file(sync / GIT_CONFIG_FILE, changed([](auto& v) { v["x"] = 1; }));
  auto c = read_git_config(sync);
  ASSERT_TRUE(c);
  git_sync_write_config(sync, *c);
  EXPECT_EQ(test::read_file(sync / GIT_CONFIG_FILE).find("\"x\""), std::string::npos);
  // Exactly one entry is left in the folder: the rewrite leaves no temporary or backup file beside
  // git.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(sync), fs::directory_iterator()), 1);
}

TEST(GitConfigWrite, ControlCharactersAreEscapedAndBadUtf8Refused) {
  test::TempDir dir;
  GitConfig c = sample();
  c.username = "a\tb\x01";
  git_sync_write_config(dir.path(), c);
  EXPECT_NE(test::read_file(dir.path() / GIT_CONFIG_FILE).find(R"("a\tb\u0001")"),
            std::string::npos);
  // A lone 0xFF byte is not valid UTF-8, so this write has to throw an AppError of kind Json.
  c.username = "\xff";
  try {
    git_sync_write_config(dir.path(), c);
    FAIL() << "invalid UTF-8 was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Json);
  }
  // The failed write left the previous file whole.
  EXPECT_TRUE(read_git_config(dir.path()));
}

TEST(GitConfigWrite, UnwritableFolderIsAnIoError) {
  test::TempDir dir;
  // A regular file named "file" stands where a folder is needed, so creating "file/sub" fails. The
  // error must be of kind Io, and its display text must start with "IO error: " (rfind at position
  // 0 is a starts-with test).
  test::write_file(dir.path() / "file", "x");
  try {
    git_sync_write_config(dir.path() / "file" / "sub", sample());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_EQ(e.display().rfind("IO error: ", 0), 0u);
  }
}

TEST(SyncSpaces, ListsUuidFoldersWithAGitFile) {
  test::TempDir dir;
  const fs::path spaces = dir.path() / "sync" / "spaces";
  // Only a UUID-shaped name whose git.json is a regular file counts. "not-a-uuid" has the file but
  // a bad name, the 1aaaaaaa folder has no git.json, and the 2aaaaaaa folder's git.json is a
  // directory.
  const std::string upper = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  const std::string lower = "0aaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  git_sync_write_config(spaces / upper, sample());
  git_sync_write_config(spaces / lower, sample());
  git_sync_write_config(spaces / "not-a-uuid", sample());
  fs::create_directories(spaces / "1aaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  fs::create_directories(spaces / "2aaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee" / GIT_CONFIG_FILE);
  // The list is in ascending byte order and keeps each name's case: "0aaaaaaa..." comes before
  // "AAAAAAAA..." because '0' sorts below 'A'. A sync folder that does not exist gives an empty
  // list rather than an error.
  EXPECT_EQ(list_sync_spaces(dir.path()), (std::vector<std::string>{lower, upper}));
  EXPECT_TRUE(list_sync_spaces(dir.path() / "missing").empty());
}

TEST(SyncSpaces, ClearingKeepsTheFolderAndOtherFiles) {
  test::TempDir dir;
  const fs::path sync = dir.path() / "sync";
  git_sync_write_config(sync, sample());
  // The repository folder, the marker files and git.json are what clearing must remove;
  // machine.json and a symlink to the test's root folder must survive.
  fs::create_directories(sync / REPO_DIR / ".git" / "objects");
  test::write_file(sync / REPO_DIR / "file", "x");
  for (auto marker : SYNC_MARKER_FILES) test::write_file(sync / marker, "1");
  test::write_file(sync / "machine.json", "{}");
  fs::create_directory_symlink(dir.path(), sync / "link-out");
  clear_space_sync_folder(sync);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(sync)) left.push_back(e.path().filename());
  // directory_iterator yields entries in no set order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"link-out", "machine.json"}));

  // The list mixes a symlink, a path that does not exist and a plain file; the missing path has to
  // be skipped without throwing.
  remove_listed_paths({sync / "link-out", sync / "missing", sync / "machine.json"});
  EXPECT_TRUE(fs::exists(dir.path()));  // the link went, not what it pointed at
  EXPECT_TRUE(fs::is_empty(sync));
}

TEST(SyncSpaces, ForgetDropsOnlyThatEntry) {
  // state_of creates an entry on first use, as the count for "b" later shows.
  core::reset_registry_for_testing();
  {
    // The inner block ends this lock's life before forget_space_status runs, so the registry is
    // not held across that call.
    auto r = core::registry_lock();
    r->state_of("a").nudge = true;
    r->state_of("b").nudge = true;
  }
  forget_space_status("a");
  // Forgetting an id the registry never held must be a no-op rather than an error.
  forget_space_status("never-there");
  auto r = core::registry_lock();
  EXPECT_EQ(r->space_states.count("a"), 0u);
  EXPECT_EQ(r->space_states.count("b"), 1u);
}

}  // namespace
}  // namespace orvu::hosts
