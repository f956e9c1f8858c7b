// Knowledge index twins: an index created on two computers under two ids is folded into one.
#include <gtest/gtest.h>

#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

using nlohmann::json;

json index_row(const std::string& id, const std::string& key, const std::string& content,
               const std::string& ts, int version = 1) {
  return {{"id", id},
          {"org_id", PERSONAL},
          {"equipment_key", "etch-01"},
          {"index_key", key},
          {"title", key},
          {"display_name", key},
          {"content_md", content},
          {"version", version},
          {"created_at", T10},
          {"updated_at", ts}};
}

class Indexes : public ImportTest {
 protected:
  void local_index(const std::string& id, const std::string& key, const std::string& content,
                   const std::string& ts, const std::string& machine = "etch-01") {
    sql("INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, title, "
        "display_name, content_md, updated_at) VALUES (?1, 'org-1', ?5, ?2, ?2, ?2, ?3, ?4)",
        {id, key, content, ts, machine});
  }
};

// Local "mine" and incoming "theirs" share the key rf. The folder also carries a tombstone for
// mine at T10, the same time as its last edit, so the local twin is simply deleted and theirs is
// inserted with its own text.
TEST_F(Indexes, TwinDeletedThereMakesWayForTheIncomingIndex) {
  local_index("mine", "rf", "Local A", T10);
  folder_.record("knowledge_indexes", index_row("theirs", "rf", "Remote B", T11))
      .tombstone("knowledge_indexes", "mine", T10);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.inserted, 1u);
  EXPECT_EQ(rows("SELECT id, content_md FROM knowledge_indexes"),
            json::parse(R"([["theirs","Remote B"]])"));
}

// Here mine was edited at T12, after its deletion there at T10. Its paragraph "Only here", which
// the incoming text lacks, is appended to theirs rather than lost.
TEST_F(Indexes, TwinEditedAfterItsDeletionThereGivesItsParagraphsToTheIncomingIndex) {
  local_index("mine", "rf", "Shared\n\nOnly here", T12);
  folder_.record("knowledge_indexes", index_row("theirs", "rf", "Shared", T11, 3))
      .tombstone("knowledge_indexes", "mine", T10);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.inserted, 1u);
  json row = rows("SELECT id, content_md, version FROM knowledge_indexes")[0];
  EXPECT_EQ(row[0], "theirs");
  EXPECT_EQ(row[1], "Shared\n\nOnly here");
  // The incoming version 3 goes up by one because the fold changed its text.
  EXPECT_EQ(row[2], 4);
  // The local index was kept as a version before it went.
  EXPECT_EQ(value("SELECT count(*) FROM versions WHERE record_id = 'mine' AND reason = 'agent'"),
            1);
}

// The sync_seen mark makes the incoming "a" at T11 a newer copy of a known record that was renamed
// to vacuum. That key is b's on etch-01, so a keeps rf, takes the content A2 and counts once as
// matched by key.
TEST_F(Indexes, RenamedToATakenKeyKeepsItsOwnFreeKey) {
  local_index("a", "rf", "A", T10);
  local_index("b", "vacuum", "B", T10);
  sql("INSERT INTO sync_seen (table_name, record_id, ts) VALUES ('knowledge_indexes', 'a', ?1)",
      {T10});
  folder_.record("knowledge_indexes", index_row("a", "vacuum", "A2", T11));
  ImportReport report = import(folder_);
  EXPECT_EQ(report.matched_by_key.at("knowledge_indexes"), 1u);
  EXPECT_EQ(rows("SELECT id, index_key, content_md FROM knowledge_indexes ORDER BY id"),
            json::parse(R"([["a","rf","A2"],["b","vacuum","B"]])"));
}

// The incoming a moves to etch-02 under vacuum, which b holds there, while rf on etch-02 is c's.
// The expected rows show a folded into c: c's text, then the incoming Beta, then the local Alpha,
// with b untouched.
TEST_F(Indexes, RenamedWhenBothKeysAreTakenFoldsIntoTheOther) {
  local_index("a", "rf", "Alpha", T10);
  local_index("b", "vacuum", "B", T10, "etch-02");
  local_index("c", "rf", "C", T10, "etch-02");
  json moved = index_row("a", "vacuum", "Beta", T11);
  moved["equipment_key"] = "etch-02";
  folder_.record("knowledge_indexes", moved);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.matched_by_key.at("knowledge_indexes"), 1u);
  // Without a base copy the local text counts as changed and is folded in too.
  EXPECT_EQ(rows("SELECT id, content_md FROM knowledge_indexes ORDER BY id"),
            json::parse(R"([["b","B"],["c","C\n\nBeta\n\nAlpha"]])"));
}

// The record gone was deleted here at T10 but edited there at T11, so its text is not dropped. It
// shares key rf with twin, so There is appended to Here, and the tombstone stays so gone is not
// recreated.
TEST_F(Indexes, DeletedHereEditedThereFoldsIntoATwin) {
  local_index("twin", "rf", "Here", T10);
  sql("INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES "
      "('knowledge_indexes', 'gone', ?1)",
      {T10});
  folder_.record("knowledge_indexes", index_row("gone", "rf", "There", T11));
  ImportReport report = import(folder_);
  EXPECT_EQ(report.matched_by_key.at("knowledge_indexes"), 1u);
  EXPECT_EQ(rows("SELECT id, content_md FROM knowledge_indexes"),
            json::parse(R"([["twin","Here\n\nThere"]])"));
  EXPECT_EQ(value("SELECT count(*) FROM sync_tombstones WHERE record_id = 'gone'"), 1);
}

}  // namespace
}  // namespace orvu::syncimport::test
