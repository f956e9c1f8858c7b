/*
 * Checks first-run seeding through the log lines the set-up writes and the rows it leaves behind.
 * A LogLines object installs a capture callback before test::TempAppData prepares the app data
 * folder, so every record of a start lands in its list, and tests drain it with take() between
 * steps. Some tests write a seed.sql into the folder before the first prepare() to replace the
 * built-in seed, make it fail, or block it. Each test then compares table counts, the foreign_keys
 * setting and exact log lines with expected values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

using nlohmann::json;

// The records of the set-up, as "target|message".
class LogLines {
 public:
  // Installs the callback through log::set_capture. The level is dropped, and target and message
  // are joined with '|' so that lines compare directly with FIRST_RUN and LOADED.
  LogLines() {
    log::set_capture([this](log::Level, std::string_view target, std::string_view message) {
      // The same mutex guards take(), which swaps the list out, so appends and drains never
      // interleave.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + "|" + std::string(message));
    });
  }
  ~LogLines() { log::set_capture(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // std::exchange returns everything captured so far and leaves lines_ empty, so each call sees
    // only the lines written since the previous one.
    return std::exchange(lines_, {});
  }
  // The lines that start with prefix.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> out;
    // Drains the whole buffer, so lines that do not match are discarded too. rfind from position 0
    // can only match at 0, which makes it a starts-with test.
    for (const auto& line : take()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Expected lines in the target|message form LogLines builds; the part before '|' is the logger
// that wrote the record.
constexpr const char* FIRST_RUN = "orvu_desktop_lib|First run detected — loading seed data...";
constexpr const char* LOADED = "orvu_desktop_lib::seed|Seed data loaded successfully";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One JSON row of nine counts in the fixed order organizations, teams, users,
// workflow_definitions, workflow_steps, workflow_transitions, severities, categories, labels,
// compared against nine-element arrays.
json seed_counts() {
  return test::sql_rows(
      "SELECT (SELECT COUNT(*) FROM organizations), (SELECT COUNT(*) FROM teams), "
      "(SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM workflow_definitions), "
      "(SELECT COUNT(*) FROM workflow_steps), (SELECT COUNT(*) FROM workflow_transitions), "
      "(SELECT COUNT(*) FROM severities), (SELECT COUNT(*) FROM categories), "
      "(SELECT COUNT(*) FROM labels)")[0];
}

json foreign_keys() {
  return test::sql_rows("PRAGMA foreign_keys")[0][0];
}

TEST(Seed, FirstStartLoadsTheBuiltInRowsOnce) {
  // Constructed before TempAppData, so the capture is already in place when the fixture prepares
  // the database on construction.
  LogLines logs;
  test::TempAppData app;
  auto lines = logs.take();
  EXPECT_TRUE(contains(lines, FIRST_RUN));
  EXPECT_TRUE(contains(lines, LOADED));

  EXPECT_EQ(seed_counts(), json({1, 2, 4, 3, 15, 10, 4, 13, 14}));  // 66 rows
  EXPECT_EQ(foreign_keys(), 1);
  EXPECT_EQ(test::sql_rows("PRAGMA foreign_key_check"), json::array());
  EXPECT_EQ(test::sql_rows("SELECT id, kind FROM organizations"),
            json::parse(R"([["org-1", "personal"]])"));
  // In the built-in seed, only step ws-st3 has more than one outgoing transition, and it has
  // exactly three.
  EXPECT_EQ(test::sql_rows("SELECT from_step_id, COUNT(*) FROM workflow_transitions GROUP BY "
                           "from_step_id HAVING COUNT(*) > 1"),
            json::parse(R"([["ws-st3", 3]])"));
  // Every seeded step uses its slug as its status.
  EXPECT_EQ(test::sql_rows("SELECT COUNT(*) FROM workflow_steps WHERE status <> slug"),
            json({{0}}));

  // organizations holds a row: no seed, even when every other seeded table is empty.
  test::sql_run("DELETE FROM labels");
  test::sql_run("DELETE FROM users");
  // Discards the lines of the first start so that the checks below see only the second prepare().
  logs.take();
  // A second start on the same folder. With one organization left the seed must not run, so users
  // and labels stay at zero and the other seven counts are unchanged.
  app.prepare();
  lines = logs.take();
  EXPECT_FALSE(contains(lines, FIRST_RUN));
  EXPECT_FALSE(contains(lines, LOADED));
  EXPECT_EQ(seed_counts(), json({1, 2, 0, 3, 15, 10, 4, 13, 0}));
}

TEST(Seed, SeedFileInTheAppDataFolderReplacesTheBuiltInText) {
  // NotPrepared leaves the folder untouched, so seed.sql can be written before the first start.
  test::TempAppData app(test::Database::NotPrepared);
  std::filesystem::create_directories(app.app_dir());
  test::write_file(app.app_dir() / "seed.sql",
                   "INSERT INTO organizations (id, name, slug, settings) VALUES "
                   "('org-own', 'Own', 'own', '{}');\n");
  app.prepare();
  // The file replaces the built-in text entirely: only its one organization exists, and no
  // workflow steps are added.
  EXPECT_EQ(test::sql_rows("SELECT id FROM organizations"), json({{"org-own"}}));
  EXPECT_EQ(test::sql_rows("SELECT COUNT(*) FROM workflow_steps"), json({{0}}));

  // Later starts ignore it.
  test::write_file(app.app_dir() / "seed.sql",
                   "INSERT INTO organizations (id, name, slug, settings) VALUES "
                   "('org-late', 'Late', 'late', '{}');\n");
  // organizations now holds org-own, so this start is not a first run and the rewritten file is
  // never applied.
  app.prepare();
  EXPECT_EQ(test::sql_rows("SELECT id FROM organizations"), json({{"org-own"}}));
}

// A seed that fails part-way (or a start killed during it) leaves nothing behind, so the next
// start still sees a first run and seeds everything.
TEST(Seed, FailingSeedLeavesNothingAndForeignKeysComeBackOn) {
  LogLines logs;
  test::TempAppData app(test::Database::NotPrepared);
  std::filesystem::create_directories(app.app_dir());
  // Turns foreign keys off, inserts a team pointing at a missing organization, then fails on a
  // missing table before it can turn them back on.
  test::write_file(app.app_dir() / "seed.sql",
                   "PRAGMA foreign_keys = OFF;\n"
                   "INSERT INTO teams (id, org_id, name, access_scope) VALUES "
                   "('t-orphan', 'org-missing', 'T', 'all');\n"
                   "INSERT INTO no_such_table VALUES (1);\n"
                   "PRAGMA foreign_keys = ON;\n");
  app.prepare();
  // Keeps only the application's lines, including the ::seed target, and drains the buffer.
  const auto lines = logs.starting("orvu_desktop_lib");
  // Two records are expected: the seed logger's own failure, and the set-up's wrapper, which
  // prefixes the Database error text.
  EXPECT_TRUE(contains(lines,
                       "orvu_desktop_lib::seed|Seed data failed: no such table: "
                       "no_such_table"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(contains(lines,
                       "orvu_desktop_lib|Failed to load seed data: Database error: no "
                       "such table: no_such_table"))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(contains(lines, LOADED));
  // The orphan team was inserted before the failure but is gone, so the seed's statements were
  // undone together.
  EXPECT_EQ(test::sql_rows("SELECT id FROM teams"), json::array());
  EXPECT_EQ(foreign_keys(), 1);

  // organizations is still empty: the next start seeds again.
  test::write_file(app.app_dir() / "seed.sql",
                   "INSERT INTO organizations (id, name, slug, settings) VALUES "
                   "('org-missing', 'Now there', 'there', '{}');\n");
  logs.take();
  // This seed creates org-missing, the organization the earlier orphan named. foreign_key_check
  // below confirms that no dangling row survived the failed attempt.
  app.prepare();
  EXPECT_TRUE(contains(logs.take(), LOADED));
  EXPECT_EQ(test::sql_rows("PRAGMA foreign_key_check"), json::array());
}

TEST(Seed, FolderNamedSeedSqlIsAnIoFailureAndTheStartGoesOn) {
  LogLines logs;
  test::TempAppData app(test::Database::NotPrepared);
  // A directory in place of seed.sql makes reading the file fail with an IO error rather than a
  // SQL error.
  std::filesystem::create_directories(app.app_dir() / "seed.sql");
  app.prepare();
  const auto lines = logs.take();
  EXPECT_TRUE(contains(lines, FIRST_RUN));
  EXPECT_TRUE(contains(lines,
                       "orvu_desktop_lib|Failed to load seed data: IO error: Is a directory (os "
                       "error 21)"))
      << ::testing::PrintToString(lines);
  // Nothing was seeded, yet the start went on.
  EXPECT_EQ(seed_counts(), json({0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(foreign_keys(), 1);
  // The later steps ran: the database is usable.
  EXPECT_EQ(test::sql_rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_tomb_kb_nodes'"),
            json({{1}}));
}

}  // namespace
}  // namespace orvu::db
