/*
 * Tests the sync bookkeeping helpers against a temporary app database: marking records seen per
 * space, unmarking them, marking tombstones carried, and comparing member times under a fixed
 * clock.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/bookkeeping.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;

TEST(Bookkeeping, ListsApplyWholeAlsoInsideTheCallersTransaction) {
  test::TempAppData app;
  db::run_with_database([](const db::DbGuard& g) {
    mark_seen(g, "s", {{"kb_nodes", "a", "t1"}, {"kb_nodes", "b", "t1"}});
    // A later mark of the same record by another space replaces its time, so a maps to t2.
    mark_seen(g, "s2", {{"kb_nodes", "a", "t2"}});
    EXPECT_EQ(seen_rows_map(g, "kb_nodes"),
              (std::map<std::string, std::string>{{"a", "t2"}, {"b", "t1"}}));
    // Inside an import's transaction: a savepoint, rolled back alone when a mark fails.
    db::Transaction tx(g);
    unmark_seen(g, {{"kb_nodes", "b"}});
    db::execute_plain(g,
                      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_seen WHEN "
                      "NEW.record_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger refuses the second row, so the whole list fails and c is not kept. The earlier
    // unmark of b in the same transaction still survives the commit.
    EXPECT_THROW(mark_seen(g, "s", {{"kb_nodes", "c", "t"}, {"kb_nodes", "bad", "t"}}), AppError);
    tx.commit();
    EXPECT_EQ(seen_rows_map(g, "kb_nodes"), (std::map<std::string, std::string>{{"a", "t2"}}));
  });
  test::sql_run("INSERT INTO sync_tombstones (table_name, record_id) VALUES ('kb_nodes', 'x')");
  db::run_with_database([](const db::DbGuard& g) {
    mark_tombstone_carried(g, "s", {{"kb_nodes", "x"}});
  });
  EXPECT_EQ(test::sql_rows("SELECT carried, space_id FROM sync_tombstones"),
            json::parse(R"([[1,"s"]])"));
}

TEST(Bookkeeping, MemberTimeAfter) {
  // A fixed clock makes the results independent of the real time; it is cleared at the end.
  core::set_clock_for_testing([] { return *core::parse_time_ms("2026-06-01T00:00:00.000Z"); });
  // The first two cases bracket the boundary: a difference of exactly 1000 ms gives true, and 1001
  // ms gives false.
  EXPECT_TRUE(member_time_after("2026-01-01T00:00:01.000Z", "2026-01-01T00:00:00.000Z"));
  EXPECT_FALSE(member_time_after("2026-01-01T00:00:01.001Z", "2026-01-01T00:00:00.000Z"));
  EXPECT_FALSE(member_time_after("2027-01-01T00:00:00.000Z", "2027-01-01T00:00:00.000Z"));
  // An unreadable first time gives false.
  EXPECT_FALSE(member_time_after("soon", "2026-01-01T00:00:00.000Z"));
  // An unreadable second time behaves here like the epoch, with the same 1000 ms boundary.
  EXPECT_TRUE(member_time_after("1970-01-01T00:00:01.000Z", "unreadable"));
  EXPECT_FALSE(member_time_after("1970-01-01T00:00:01.001Z", "unreadable"));
  core::set_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace orvu::syncfmt
