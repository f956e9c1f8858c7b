// The incoming change scan: the rows it predicts per scenario (as golden rows), and that it
// writes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "import_fixture.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncimport/change_scan.hpp"

namespace orvu::syncimport::test {
namespace {

namespace fs = std::filesystem;

// Fixture whose helpers write local rows and sync bookkeeping (seen versions, base records) into
// the database; scan() then reads the folder built in folder_ against them.
class ChangeScanTest : public ImportTest {
 protected:
  // Inserts a local fact node of the personal space created at T10; ts is its updated_at, the time
  // the scan compares with the seen and incoming versions.
  void node(const std::string& id, const std::string& title, const std::string& content,
            const std::string& ts) {
    sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, created_at, updated_at) "
        "VALUES (?1, ?2, 'fact', ?3, ?4, ?5, ?6)",
        {id, PERSONAL, title, content, T10, ts});
  }
  // Marks ts as the version of a record last seen in a sync, and INSERT OR REPLACE lets a later
  // call overwrite it; in these tests a local updated_at after this time means the record changed
  // here.
  void seen_at(const std::string& table, const std::string& id, const std::string& ts) {
    sql("INSERT OR REPLACE INTO sync_seen (table_name, record_id, ts, space_id) VALUES (?1, ?2, "
        "?3, ?4)",
        {table, id, ts, PERSONAL});
  }
  // A folder row with no document (nullopt), carrying the given title, content and time.
  json incoming_node(const std::string& id, const std::string& title, const std::string& content,
                     const std::string& ts) {
    json row = node_row(id, std::nullopt, ts);
    row["title"] = title;
    row["content"] = content;
    return row;
  }
  // Base versions as the commit last synced holds them.
  void base_record(const std::string& table, const json& row, const std::string& ts) {
    syncfmt::Record r{table, row.at("id").get<std::string>(), ts, "other-machine", row};
    // Keyed by the same file path the folder uses for the record, so the base_source lookup below
    // finds it.
    base_[FolderBuilder::file_path("records", table, r.id)] = syncfmt::write_record_file(r);
  }
  ChangeScan scan(bool repository = false) {
    ImportContext ctx = context();
    ctx.repository = repository;
    // A base source is set only when some base was recorded, so the cases without one see no base
    // at all.
    if (!base_.empty())
      ctx.base_source = [this](std::string_view path) -> std::optional<std::string> {
        auto it = base_.find(std::string(path));
        // A record with no stored base yields nullopt rather than an error.
        if (it == base_.end()) return std::nullopt;
        return it->second;
      };
    return db::run_with_database([&](const db::DbGuard& db) {
      return scan_incoming_changes(db, Source(folder_.root()), ctx);
    });
  }
  // "kind table id | detail | machine | by" per row, in order.
  static std::vector<std::string> golden(const ChangeScan& s) {
    std::vector<std::string> out;
    // A missing machine or author prints "-", and an empty detail leaves two spaces between bars,
    // as in "| Fresh |  |".
    for (const ChangeRow& r : s.rows)
      out.push_back(r.kind + " " + r.table + " " + r.id + " | " + r.title + " | " + r.detail +
                    " | " + r.machine.value_or("-") + " | " + r.by.value_or("-"));
    return out;
  }
  fs::path workspace(const std::string& relative) const {
    return app_.app_dir() / "workspace" / PERSONAL / relative;
  }
  // Base record files by path, filled by base_record and read through the base_source set in scan.
  std::map<std::string, std::string> base_;
};

TEST_F(ChangeScanTest, RecordDecisionsAsRows) {
  // Updated there only: the changed fields are named.
  node("n-upd", "Pump", "same", T10);
  seen_at("kb_nodes", "n-upd", T10);
  // As an export writes it: every column of the row.
  json full = db::run_with_database([](const db::DbGuard& db) {
    return *syncfmt::load_synced_record(db, *syncfmt::synced_table_spec("kb_nodes"),
                                        {{"id", "n-upd"}});
  });
  full["title"] = "Pump seal";
  full["updated_at"] = T11;
  folder_.record("kb_nodes", full);
  // Changed on both with equal times and no base: theirs wins the tie.
  node("n-tie", "Mine", "x", T11);
  seen_at("kb_nodes", "n-tie", T10);
  folder_.record("kb_nodes", incoming_node("n-tie", "Theirs", "x", T11));
  // Changed on both, local newer, no base.
  node("n-yours", "Mine", "x", T12);
  seen_at("kb_nodes", "n-yours", T10);
  folder_.record("kb_nodes", incoming_node("n-yours", "Theirs", "x", T11));
  // Changed on both with a base: different fields merge, the same field conflicts.
  node("n-merge", "Local title", "base text", T11);
  seen_at("kb_nodes", "n-merge", T10);
  base_record("kb_nodes", incoming_node("n-merge", "Base title", "base text", T10), T10);
  folder_.record("kb_nodes", incoming_node("n-merge", "Base title", "their text", T12));
  node("n-clash", "Local title", "t", T11);
  seen_at("kb_nodes", "n-clash", T10);
  base_record("kb_nodes", incoming_node("n-clash", "Base title", "t", T10), T10);
  folder_.record("kb_nodes", incoming_node("n-clash", "Their title", "t", T12));
  // Unchanged, and the version last seen coming back: no rows.
  node("n-same", "Same", "x", T10);
  folder_.record("kb_nodes", incoming_node("n-same", "Same", "x", T10));
  // n-old changed here after T11, but the incoming version at T11 is the one last seen, so it is
  // not news.
  node("n-old", "Mine", "x", T12);
  seen_at("kb_nodes", "n-old", T11);
  folder_.record("kb_nodes", incoming_node("n-old", "Old", "x", T11));
  // New, with its author.
  json added = incoming_node("n-new", "Fresh", "x", T11);
  added["added_by"] = "ana";
  added["changed_by"] = "ben";
  folder_.record("kb_nodes", added);

  // Here the other rows come first in id order, then the conflicts in id order; n-merge is shown
  // with the incoming title, and n-same and n-old give no row.
  EXPECT_EQ(golden(scan()),
            (std::vector<std::string>{
                "U kb_nodes n-merge | Base title | changed on both, different fields: merged | "
                "Lab PC | -",
                "A kb_nodes n-new | Fresh |  | Lab PC | ana",
                "U kb_nodes n-upd | Pump seal | title | Lab PC | -",
                "C kb_nodes n-clash | Their title | changed on both: title; theirs is newer | "
                "Lab PC | -",
                "C kb_nodes n-tie | Theirs | changed on both; theirs is newer | Lab PC | -",
                "C kb_nodes n-yours | Theirs | changed on both; yours is newer | Lab PC | -",
            }));
}

// Both records are deleted here at T11: the incoming copy at T11 ties with the deletion and is
// held back, while the one at T12 is newer and shows as added.
TEST_F(ChangeScanTest, LocalDeletionTiesHoldTheRecordBack) {
  sql("INSERT INTO sync_tombstones (table_name, record_id, deleted_at, space_id) VALUES "
      "('kb_nodes', 'n-tie', ?1, ?2), ('kb_nodes', 'n-later', ?1, ?2)",
      {T11, PERSONAL});
  folder_.record("kb_nodes", incoming_node("n-tie", "Tie", "x", T11));
  folder_.record("kb_nodes", incoming_node("n-later", "Later", "x", T12));
  EXPECT_EQ(golden(scan()),
            (std::vector<std::string>{"A kb_nodes n-later | Later |  | Lab PC | -"}));
}

TEST_F(ChangeScanTest, OrphansDetailTablesAndTombstones) {
  // A node of a document neither here nor in the folder is left out.
  folder_.record("kb_nodes", node_row("n-orphan", "d-missing", T11));
  // One whose document arrives in the same folder counts.
  folder_.record("kb_documents", document_row("d-new", T11));
  folder_.record("kb_nodes", node_row("n-child", "d-new", T11));
  // Links are counted, not listed.
  node("n-a", "A", "x", T10);
  node("n-b", "B", "x", T10);
  folder_.record("kb_links",
                 {{"id", "l1"},
                  {"source_node_id", "n-a"},
                  {"target_node_id", "n-b"},
                  {"link_type", "related"},
                  {"created_at", T10}},
                 std::nullopt);
  // A deletion there of a row not edited here since, by a machine that has a file.
  node("n-del", "Doomed", "x", T10);
  folder_.tombstone("kb_nodes", "n-del", T11, "m-lab");
  folder_.raw("machines/m-lab.json", R"({"id":"m-lab","name":"Lab PC 2"})");
  // A deletion older than the local edit leaves the row.
  node("n-kept", "Kept", "x", T12);
  folder_.tombstone("kb_nodes", "n-kept", T11, "m-lab");
  // A deletion of a row that is not here, and a wrong number of key values.
  folder_.tombstone("kb_nodes", "n-nothere", T11);
  // Neither of these, nor n-kept, gives a row below; the id "a|b" carries two key values.
  folder_.tombstone("kb_nodes", "a|b", T11);

  const ChangeScan s = scan();
  // The removal of n-del names the machine from m-lab's file, "Lab PC 2", while the other rows
  // show Lab PC.
  EXPECT_EQ(golden(s), (std::vector<std::string>{
                           "A kb_documents d-new | d-new.pdf |  | Lab PC | -",
                           "R kb_nodes n-del | Doomed |  | Lab PC 2 | -",
                           "A kb_nodes n-child | Node n-child |  | Lab PC | -",
                       }));
  // n-orphan, whose document d-missing is neither here nor in the folder, is only counted, and the
  // link l1 appears only in detail_counts.
  EXPECT_EQ(s.orphans_left_out, 1u);
  EXPECT_EQ(s.detail_counts, (std::map<std::string, std::uint64_t>{{"kb_links", 1}}));
}

// Local evidence already holds uid e1 and the finding at t1; incoming adds e2, "plain" and t9,
// while the reworded e1 and the bare t1 match existing ones by uid and by at.
TEST_F(ChangeScanTest, NewFindingsOfACase) {
  json local_case = case_row("k1", T10);
  local_case["evidence"] = R"([{"uid":"e1","text":"old"},{"at":"t1","text":"dated"}])";
  sql("INSERT INTO investigations (id, org_id, title, status, created_by, created_at, "
      "updated_at, evidence) VALUES ('k1', ?1, 'Case k1', 'active', 'user-1', ?2, ?2, ?3)",
      {PERSONAL, T10, local_case["evidence"]});
  seen_at("investigations", "k1", T10);
  json incoming = case_row("k1", T11);
  incoming["changed_by"] = "ana";
  incoming["evidence"] =
      R"([{"uid":"e1","text":"old, reworded"},{"at":"t1"},{"uid":"e2","text":"new","by":"ben"},)"
      R"({"text":"plain"},{"at":"t9","text":"timed"}])";
  folder_.record("investigations", incoming);
  const ChangeScan s = scan();
  ASSERT_EQ(s.rows.size(), 1u);
  const ChangeRow& row = s.rows[0];
  EXPECT_EQ(row.kind, "U");
  EXPECT_EQ(row.by, "ana");
  EXPECT_EQ(row.findings_added, 3u);
  // Findings without "by" are credited to the row's changed_by: "plain" and t9 go to ana and e2 to
  // ben, 3 added in all.
  EXPECT_EQ(row.findings_by, (std::map<std::string, std::uint64_t>{{"ana", 2}, {"ben", 1}}));
}

TEST_F(ChangeScanTest, WorkspaceFilesAndRemovals) {
  auto put = [&](const std::string& relative, const std::string& bytes) {
    fs::create_directories(workspace(relative).parent_path());
    orvu::test::write_file(workspace(relative), bytes);
  };
  put("notes.md", "keep\ngone\n");
  // notes.md differs on both sides with nothing seen, so it is a conflict; keep stays and gone
  // becomes new1 to new3, giving +3 -1.
  folder_.raw("workspace/notes.md", "keep\nnew1\nnew2\nnew3\n");
  put("pic.png", "png-mine");
  folder_.raw("workspace/pic.png", "png-theirs");
  put("doc.txt", "a\n");
  // doc.txt's seen fingerprint matches the local bytes, so only the folder changed it: an update
  // of +1 -0.
  seen_at("workspace", "doc.txt", syncfmt::file_fingerprint(workspace("doc.txt"), "a\n"));
  folder_.raw("workspace/doc.txt", "a\nb\n");
  folder_.raw("workspace/new.md", "n");
  // A path leading out of the workspace yields no row.
  folder_.raw("workspace/../escape.md", "n");
  put("removed.md", "r");
  // removed.md was seen and is still here but absent from the folder; only the repository scan
  // lists it as removed, with no machine.
  seen_at("workspace", "removed.md", syncfmt::file_fingerprint(workspace("removed.md"), "r"));

  const std::vector<std::string> rows = {
      "U workspace doc.txt | doc.txt | +1 -0 | Lab PC | -",
      "A workspace new.md | new.md |  | Lab PC | -",
      "C workspace notes.md | notes.md | changed on both; both are kept, +3 -1 | Lab PC | -",
      "C workspace pic.png | pic.png | changed on both; both are kept | Lab PC | -",
  };
  EXPECT_EQ(golden(scan(false)), rows);
  std::vector<std::string> with_removal = rows;
  with_removal.push_back("R workspace removed.md | removed.md |  | - | -");
  EXPECT_EQ(golden(scan(true)), with_removal);
  // Nothing was written.
  EXPECT_FALSE(fs::exists(workspace("new.md")));
  // Still just the two seen rows written above, so neither scan recorded anything.
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen"), 2);
}

// A team-space folder holding a chat session gives no rows at all.
TEST_F(ChangeScanTest, ATeamSpaceScansNoChats) {
  make_team();
  folder_ = FolderBuilder(dir_.path() / "team", TEAM);
  folder_.record("chat_sessions", {{"id", "c1"},
                                   {"user_id", "user-1"},
                                   {"org_id", TEAM},
                                   {"title", "Chat"},
                                   {"updated_at", T11}});
  ImportContext ctx = context(TEAM);
  const ChangeScan s = db::run_with_database([&](const db::DbGuard& db) {
    return scan_incoming_changes(db, Source(folder_.root()), ctx);
  });
  EXPECT_TRUE(s.rows.empty());
}

TEST_F(ChangeScanTest, ErrorsEndTheScan) {
  fs::remove(folder_.root() / "manifest.json");
  EXPECT_THROW(scan(), AppError);
}

// 340 node rows (even i added, odd i updated, ana on every fourth) come before ten document and
// case rows.
TEST(ChangeScanReport, KeepsDocumentsAndCasesFirstAndAtMost300) {
  ChangeScan s;
  for (int i = 0; i < 340; ++i) {
    ChangeRow r;
    r.kind = i % 2 == 0 ? "A" : "U";
    r.table = "kb_nodes";
    r.id = "n" + std::to_string(i);
    r.by = i % 4 == 0 ? std::optional<std::string>("ana") : std::nullopt;
    s.rows.push_back(r);
  }
  for (int i = 0; i < 10; ++i) {
    ChangeRow r;
    r.kind = "A";
    r.table = i % 2 == 0 ? "kb_documents" : "investigations";
    r.id = "d" + std::to_string(i);
    s.rows.push_back(r);
  }
  ImportReport report;
  // These five rows do not survive: the report ends with exactly 300, starting at d0.
  report.rows.resize(5);
  // Authors are tallied over every scan row, not just the kept ones: ana's added nodes are i = 0,
  // 4, ..., 336, 85 in all, though only 73 of them lie within n0 to n289.
  keep_scan_in_report(s, report);
  ASSERT_EQ(report.rows.size(), 300u);
  // The ten document and case rows move ahead in their own order, and nodes fill the rest, n0 to
  // n289, 290 of them.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(report.rows[i].id, "d" + std::to_string(i));
  EXPECT_EQ(report.rows[10].id, "n0");
  EXPECT_EQ(report.rows.back().id, "n289");
  // Added nodes with an author count, updated ones do not.
  EXPECT_EQ(report.knowledge_by, (std::map<std::string, std::uint64_t>{{"ana", 85}}));
}

}  // namespace
}  // namespace orvu::syncimport::test
