/*
 * Tests snapshot_record_version, which stores one database row in the versions table as JSON, run
 * inside db::run_with_database. SetUp adds an organization, a user, investigation c1 and an
 * investigation_links row whose key piece n|1 holds a bar. The call returns true only when it
 * stored a new copy.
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

class RecordSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    test::sql_run("INSERT INTO organizations (id, name, slug) VALUES ('o', 'O', 'o')");
    test::sql_run("INSERT INTO users (id, org_id, name, email) VALUES ('u', 'o', 'U', 'u@x')");
    test::sql_run(
        "INSERT INTO investigations (id, org_id, title, created_by, updated_at) VALUES "
        "('c1', 'o', 'Pump', 'u', '2026-01-01T00:00:00.000Z')");
    test::sql_run("INSERT INTO investigation_links VALUES ('c1', 'node', 'n|1', 'evidence')");
  }
  // Snapshots in space o; the reason defaults to agent.
  bool snap(const std::string& table, const std::string& id, const std::string& reason = "agent") {
    return db::run_with_database(
        [&](const db::DbGuard& g) { return snapshot_record_version(g, "o", table, id, reason); });
  }
  // Returns the error's display text, or "no error" if the call succeeds.
  std::string error(const std::string& table, const std::string& id) {
    try {
      snap(table, id);
    } catch (const AppError& e) {
      return e.display();
    }
    return "no error";
  }
  test::TempAppData app_;
};

TEST_F(RecordSnapshots, StoresTheRowAsCompactSortedJson) {
  EXPECT_TRUE(snap("investigations", "c1", "restore"));
  const json r = test::sql_rows(
      "SELECT org_id, kind, table_name, record_id, path, reason, machine, size, content FROM "
      "versions");
  ASSERT_EQ(r.size(), 1u);
  const std::string content = r[0][8];
  // size is the byte length of content.
  EXPECT_EQ(r[0][7], content.size());
  EXPECT_EQ(r[0][0], "o");
  EXPECT_EQ(r[0][1], "record");
  EXPECT_EQ(r[0][4], nullptr);
  EXPECT_EQ(r[0][6], nullptr);
  // Keys are sorted, so added_by comes first, and null values are kept.
  EXPECT_EQ(content.substr(0, 20), R"({"added_by":null,"ca)");
  EXPECT_EQ(content.find_first_of("\n"), std::string::npos);
  EXPECT_EQ(json::parse(content).at("title"), "Pump");

  // Same content: nothing new, however often and whatever the reason; a change is kept.
  EXPECT_FALSE(snap("investigations", "c1"));
  EXPECT_FALSE(snap("investigations", "c1", "user"));
  test::sql_run("UPDATE investigations SET title = 'Pump 2'");
  EXPECT_TRUE(snap("investigations", "c1", "user"));
}

TEST_F(RecordSnapshots, RecordIdsAndRefusals) {
  // The record id's pieces pair with the key columns; a piece may not hold "|" itself.
  EXPECT_EQ(error("investigation_links", "c1|node|n|1|evidence"), "Malformed record id");
  test::sql_run("INSERT INTO investigation_links VALUES ('c1', 'node', 'n2', 'evidence')");
  EXPECT_TRUE(snap("investigation_links", "c1|node|n2|evidence"));
  EXPECT_EQ(error("investigation_links", "c1|node|n2"), "Malformed record id");
  EXPECT_EQ(error("investigations", "c1|x"), "Malformed record id");
  EXPECT_EQ(error("kb_node", "c1"), "kb_node has no versions");
  EXPECT_EQ(error("", "c1"), " has no versions");
  // A missing row stores nothing and returns false rather than an error.
  EXPECT_FALSE(snap("investigations", "missing"));
  // Only the n2 link's snapshot was stored.
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM versions"), json::parse("[[1]]"));
}

}  // namespace
}  // namespace orvu::versions
