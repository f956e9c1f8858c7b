/*
 * Tests snapshot_file_version, which stores a file's text as a versions row for a space and path.
 * The fixture's clock reads now_, so each step moves time by hand, and plant inserts rows with a
 * chosen taken_at to act as the newest copy. Cases cover the row as written, the one-minute
 * throttle, skipping copies equal to the newest, separation by space, path and kind, odd taken_at
 * values, and a failed insert.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "support/app_fixture.hpp"
#include "versions/snapshots.hpp"

namespace orvu::versions {
namespace {

using nlohmann::json;

class FileSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ on every call, so changing now_ moves time.
    core::set_clock_for_testing([this] { return now_; });
  }
  void TearDown() override { core::set_clock_for_testing(nullptr); }

  bool snap(const std::string& content, const std::string& reason = "user",
            const std::string& path = "x.md", const std::string& org = "org-1") {
    return db::run_with_database(
        [&](const db::DbGuard& c) { return snapshot_file_version(c, org, path, content, reason); });
  }
  json rows() {
    return test::sql_rows(
        "SELECT org_id, kind, path, reason, content, size, taken_at, machine, table_name, "
        "record_id FROM versions ORDER BY taken_at, rowid");
  }
  // Stores size 0, and the id is built from taken_at.
  void plant(const std::string& content, const std::string& taken_at) {
    test::sql_run(
        "INSERT INTO versions (id, org_id, kind, path, reason, content, size, taken_at) "
        "VALUES (?1, 'org-1', 'file', 'x.md', 'user', ?2, 0, ?3)",
        {"planted-" + taken_at, content, taken_at});
  }

  test::TempAppData app_;
  std::int64_t now_ = *core::parse_time_ms("2025-06-01T12:00:00.000Z");
};

TEST_F(FileSnapshots, RowAsWritten) {
  // é is two bytes in UTF-8, so the five characters make a size of 6.
  EXPECT_TRUE(snap("h\xC3\xA9llo", "user", "deep/x.md"));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // machine, table_name and record_id stay NULL for a file version.
  EXPECT_EQ(r[0], json::parse(R"(["org-1","file","deep/x.md","user","h\u00e9llo",6,
                                  "2025-06-01T12:00:00.000Z",null,null,null])"));
  auto id = test::sql_rows("SELECT id FROM versions")[0][0].get<std::string>();
  // 36 characters with '4' at index 14, the layout of a version-4 UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
}

TEST_F(FileSnapshots, ThrottleAndEquality) {
  struct Step {
    std::int64_t advance_ms;
    std::string content;
    std::string reason;
    bool stored;
  };
  const Step steps[] = {
      {0, "a", "user", true},
      {59'999, "b", "user", false},  // less than a minute after the newest
      {1, "b", "user", true},        // exactly a minute
      {0, "c", "agent", true},       // "agent" and "restore" are not throttled
      {0, "d", "restore", true},
      {0, "d", "restore", false},       // ...but never store a copy equal to the newest
      {0, "d", "Agent", false},         // the bypass is case-sensitive
      {3'600'000, "d", "user", false},  // equality holds however old the newest is
      {0, "", "user", true},
  };
  for (const auto& s : steps) {
    // Advances add up: the third step lands exactly 60000 ms after "a".
    now_ += s.advance_ms;
    EXPECT_EQ(snap(s.content, s.reason), s.stored) << s.content << " " << s.reason;
  }
  auto r = rows();
  std::vector<std::string> kept;
  for (const auto& row : r)
    kept.push_back(row[4].get<std::string>() + "/" + row[3].get<std::string>());
  EXPECT_EQ(kept, (std::vector<std::string>{"a/user", "b/user", "c/agent", "d/restore", "/user"}));
  // An empty text is still stored, with size 0.
  EXPECT_EQ(r.back()[5], 0);
}

TEST_F(FileSnapshots, ItemsAreSeparateBySpaceAndPath) {
  EXPECT_TRUE(snap("same", "user", "x.md", "org-1"));
  EXPECT_TRUE(snap("same", "user", "x.md", "org-2"));
  EXPECT_TRUE(snap("same", "user", "y.md", "org-1"));
  // A record version with the same text does not count as the file's newest copy.
  test::sql_run(
      "INSERT INTO versions (id, org_id, kind, table_name, record_id, reason, content, taken_at) "
      "VALUES ('r1', 'org-1', 'record', 'kb_nodes', 'z.md', 'agent', 'other', ?1)",
      {"2030-01-01T00:00:00.000Z"});
  now_ += 60'000;
  // The record row is dated 2030, which would throttle this if it counted as the file's newest
  // copy.
  EXPECT_TRUE(snap("changed", "user", "z.md", "org-1"));
}

TEST_F(FileSnapshots, NewestCopyDatedInTheFutureOrUnreadable) {
  plant("future", "2025-06-01T12:00:30.000Z");
  EXPECT_FALSE(snap("x"));  // 30 s in the future counts as recent
  // The throttle counts from the planted time: 30 s plus a minute is 90000 ms after the start, so
  // 89999 still refuses.
  now_ += 89'999;
  EXPECT_FALSE(snap("x"));  // still within a minute after it
  now_ += 1;
  EXPECT_TRUE(snap("x"));

  test::sql_run("DELETE FROM versions");
  plant("unreadable", "not a time");
  EXPECT_TRUE(snap("y"));  // the throttle does not apply
  // Ties on taken_at go to the later insert.
  test::sql_run("DELETE FROM versions");
  plant("first", "2020-01-01T00:00:00.000Z");
  test::sql_run(
      "INSERT INTO versions (id, org_id, kind, path, reason, content, size, taken_at) "
      "VALUES ('p2', 'org-1', 'file', 'x.md', 'user', 'second', 0, '2020-01-01T00:00:00.000Z')");
  // p2 is the later insert at the same time, so it is the newest copy and "second" equals it.
  EXPECT_FALSE(snap("second"));
  // "first" differs from the newest copy, and that copy's 2020 time is long past.
  EXPECT_TRUE(snap("first"));
}

TEST_F(FileSnapshots, AFailedInsertIsADatabaseError) {
  // Dropping the table makes the insert fail.
  test::sql_run("DROP TABLE versions");
  try {
    snap("a");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Database);
    EXPECT_EQ(e.display(), "Database error: no such table: versions");
  }
}

}  // namespace
}  // namespace orvu::versions
