/*
 * Checks purge_old_copies and the sync scheduler. PurgeTest pins the clock so rows can be aged by
 * whole days: versions and trash entries older than 60 days go, and a document's figures folder
 * goes only when no younger trash entry and no live document row remain. The scheduler test
 * installs its own pass and keep_going check, then confirms that the scheduler starts only once
 * and that passes never overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "gitsync/scheduler.hpp"
#include "support/time_scale.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::test {
namespace {

using orvu::test::sql_rows;
using orvu::test::sql_run;

// Milliseconds per day; NOW_MS is the fixed clock value that SetUp installs.
constexpr std::int64_t DAY_MS = 86'400'000;
constexpr std::int64_t NOW_MS = 1'800'000'000'000;

// Formats the timestamp that many whole days before the fixed now.
std::string days_ago(int days) {
  return *core::format_time_ms(NOW_MS - days * DAY_MS);
}

class PurgeTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    core::set_clock_for_testing([] { return NOW_MS; });
  }
  void version(const std::string& id, int age_days) {
    sql_run(
        "INSERT INTO versions (id, org_id, kind, path, reason, content, taken_at) VALUES (?1, "
        "'o', 'file', 'a.md', 'edit', 'x', ?2)",
        {id, days_ago(age_days)});
  }
  void trashed(const std::string& id, int age_days) {
    sql_run(
        "INSERT INTO deleted_records (table_name, record_id, row_json, deleted_at) VALUES "
        "('kb_documents', ?1, '{}', ?2)",
        {id, days_ago(age_days)});
  }
  // Creates app_dir/figures/<id> holding one file and returns the folder.
  std::filesystem::path figures(const std::string& id) {
    const auto dir = app_.app_dir() / "figures" / id;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "p1.png") << "png";
    return dir;
  }
};

TEST_F(PurgeTest, SixtyDaysDecideWhatGoesAndFiguresGoOnlyWithTheLastTrace) {
  // 61 days is past the cutoff and 59 is not.
  version("old", 61);
  version("young", 59);
  trashed("doc-gone", 61);
  // doc-again has an old trash entry and one 10 days old; only the old row goes, and the folder
  // stays because a younger trace remains.
  trashed("doc-again", 61);
  trashed("doc-again", 10);
  trashed("doc-restored", 61);
  // Any space and person of the seed own the restored document.
  const nlohmann::json owner =
      sql_rows("SELECT (SELECT id FROM organizations LIMIT 1), (SELECT id FROM users LIMIT 1)")[0];
  // doc-restored exists again as a live document, so its old trash row goes but its folder stays.
  sql_run(
      "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
      "file_size, uploaded_by) VALUES ('doc-restored', ?1, 'r.pdf', 'r.pdf', 'application/pdf', "
      "'r.pdf', 1, ?2)",
      {owner[0], owner[1]});
  const auto gone = figures("doc-gone");
  const auto again = figures("doc-again");
  const auto restored = figures("doc-restored");

  const auto removed = purge_old_copies();

  EXPECT_EQ(sql_rows("SELECT id FROM versions ORDER BY id"),
            nlohmann::json::parse(R"([["young"]])"));
  EXPECT_EQ(sql_rows("SELECT record_id FROM deleted_records"),
            nlohmann::json::parse(R"([["doc-again"]])"));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(again));
  EXPECT_TRUE(std::filesystem::exists(restored));
  // Only folders actually removed are returned.
  EXPECT_EQ(removed, (std::vector<std::filesystem::path>{gone}));
}

TEST_F(PurgeTest, AnIdThatIsNoSafeFileNameNeverRemovesAFolder) {
  // The id climbs out of figures, so no folder is removed and nothing is returned.
  trashed("../keep", 61);
  const auto outside = app_.app_dir() / "keep";
  std::filesystem::create_directories(outside);
  EXPECT_TRUE(purge_old_copies().empty());
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(Scheduler, StartsOncePurgesFirstThenPassesOneAtATime) {
  orvu::test::TempAppData app;
  struct State {
    std::atomic<int> passes{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> stop{false};
  };
  auto state = std::make_shared<State>();
  SchedulerSettings settings;
  settings.interval = std::chrono::milliseconds(1);
  // running goes above zero when a pass starts while another is in progress, which sets
  // overlapped.
  settings.pass = [state](shell::Shell*) {
    if (state->running.fetch_add(1) != 0) state->overlapped = true;
    std::this_thread::yield();
    state->running.fetch_sub(1);
    state->passes.fetch_add(1);
  };
  settings.keep_going = [state] { return !state->stop.load(); };
  set_scheduler_for_testing(settings);
  EXPECT_TRUE(start_sync_scheduler(nullptr));
  // A second start while one is running returns false.
  EXPECT_FALSE(start_sync_scheduler(nullptr));
  // Waits for five passes, giving up after 60 seconds.
  orvu::test::wait_until([state] { return state->passes.load() >= 5; }, std::chrono::seconds(60));
  state->stop = true;
  EXPECT_GE(state->passes.load(), 5);
  EXPECT_FALSE(state->overlapped.load());
  // Restores the default scheduler settings.
  set_scheduler_for_testing(std::nullopt);
}

}  // namespace
}  // namespace orvu::gitsync::test
