// kb_duplicates, kb_merge_plan and kb_merge_apply on a real database and app data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "search/duplicate_commands.hpp"
#include "search_fixture.hpp"

namespace orvu::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::call_error;
using test::call_ok;

class Duplicates : public testing::SearchTest {
 protected:
  // The stored path defaults to <id>.pdf in the app's documents folder, the stored filename is the
  // id itself and the original name is "name of <id>". The hash may be null.
  void add_document(const std::string& id, std::optional<std::string> hash,
                    const std::string& created, const std::string& org = "org-1",
                    std::string file_path = "") {
    if (file_path.empty()) file_path = (app.app_dir() / "documents" / (id + ".pdf")).string();
    sql("INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
        "file_size, file_hash, uploaded_by, created_at) VALUES (?1, ?2, ?1, ?3, "
        "'application/pdf', ?4, 1, ?5, 'user-1', ?6)",
        {id, org, "name of " + id, file_path, hash, created});
  }
  // Adds an approved node in org-1 tied to a document. When start is given, end must be given too,
  // because it is dereferenced.
  void add_doc_node(const std::string& id, const std::string& doc, const std::string& title,
                    std::optional<int> start = {}, std::optional<int> end = {}) {
    add_node(id, title, "org-1", "approved", doc);
    if (start)
      sql("UPDATE kb_nodes SET source_page_start = ?2, source_page_end = ?3 WHERE id = ?1",
          {id, std::to_string(*start), std::to_string(*end)});
  }
  void add_review(const std::string& node) {
    // The id appends the current row count, so repeated reviews of one node stay unique.
    sql("INSERT INTO kb_reviews (id, node_id, reviewer_id, action) VALUES "
        "(?1 || '-r' || (SELECT count(*) FROM kb_reviews), ?1, 'user-1', 'approve')",
        {node});
  }
  void add_teaching(const std::string& node) {
    // Uses the same counting trick as add_review to keep event ids unique.
    sql("INSERT INTO teaching_events (id, org_id, equipment_key, node_id, kind, payload) VALUES "
        "(?1 || '-t' || (SELECT count(*) FROM teaching_events), 'org-1', 'eq', ?1, 'k', '{}')",
        {node});
  }
  json args(const std::string& keep, const std::string& drop) {
    return {{"args", {{"org_id", "org-1"}, {"keep", keep}, {"drop", drop}}}};
  }
};

TEST_F(Duplicates, GroupsOfTheSameHashInOneSpace) {
  // Only hashes shared by two or more documents of the same org form a group. Empty and null
  // hashes never group, and the org-2 copy of h3 leaves h3 alone in org-1.
  add_document("new", "h1", "2026-03-01");
  add_document("old", "h1", "2026-01-01");
  add_document("mid", "h1", "2026-02-01");
  add_document("h2a", "h2", "2025-06-01");
  add_document("h2b", "h2", "2025-07-01");
  add_document("alone", "h3", "2025-01-01");
  add_document("elsewhere", "h3", "2025-01-01", "org-2");
  add_document("empty1", "", "2025-01-01");
  add_document("empty2", "", "2025-01-01");
  add_document("null1", std::nullopt, "2025-01-01");
  add_document("null2", std::nullopt, "2025-01-01");
  add_doc_node("n1", "old", "Pump");
  add_doc_node("n2", "old", "Seal");
  sql("UPDATE kb_nodes SET status = 'archived' WHERE id = 'n2'");
  add_case_link("case", "n1");
  add_review("n2");
  sql("UPDATE kb_documents SET equipment_key = 'etch-1' WHERE id = 'old'");

  json groups = call_ok("kb_duplicates", {{"args", {{"org_id", "org-1"}}}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["file_hash"], "h2");
  EXPECT_EQ(groups[1]["file_hash"], "h1");
  // A group is named after its oldest document, and its documents are listed oldest first.
  EXPECT_EQ(groups[1]["name"], "name of old");
  std::vector<std::string> ids;
  for (const auto& d : groups[1]["docs"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "mid", "new"}));
  EXPECT_EQ(groups[1]["docs"][0], json::parse(R"({"id":"old","original_name":"name of old",
      "created_at":"2026-01-01","equipment_key":"etch-1","nodes":2,"case_refs":1,"reviews":1})"));
  EXPECT_EQ(groups[1]["docs"][1]["equipment_key"], nullptr);
  EXPECT_EQ(groups[1]["docs"][1]["nodes"], 0);
  EXPECT_EQ(call_ok("kb_duplicates", {{"args", {{"org_id", "org-2"}}}}), json::array());
}

TEST(BestNodeMatch, Table) {
  using P = std::optional<std::int64_t>;
  struct Case {
    const char* name;
    NodePages dropped;
    std::vector<NodePages> kept;
    std::optional<std::string> want;
  };
  // Titles are compared as lower-cased words without punctuation, and words of two letters or
  // fewer are ignored. Matching page ranges lift a score and ranges that do not touch lower it, so
  // 0.6 falls short of 0.4 while 0.1 reaches it. 0.4 is enough to pair, and ties go to the first
  // kept node.
  const std::vector<Case> cases = {
      {"no kept nodes", {"d", "Dry pump", {}, {}}, {}, std::nullopt},
      {"case and punctuation, pages overlap (1.3)",
       {"d", "DRY-pump: trips!", P(3), P(5)},
       {{"k", "dry pump trips", P(5), P(9)}},
       "k"},
      {"jaccard 0.1 with overlap (0.4)",
       {"d", "aaa bbb ccc ddd eee fff ggg hhh iii jjj", P(1), P(1)},
       {{"k", "aaa", P(1), P(2)}},
       "k"},
      {"jaccard 0.6 apart is below 0.4",
       {"d", "aaa bbb ccc ddd eee", P(1), P(2)},
       {{"k", "aaa bbb ccc", P(3), P(4)}},
       std::nullopt},
      {"jaccard 0.4 without pages",
       {"d", "aaa bbb ccc ddd eee", {}, {}},
       {{"k", "aaa bbb", P(3), P(4)}},
       "k"},
      {"short words only never pair",
       {"d", "a to be", P(1), P(2)},
       {{"k", "a to be", P(1), P(2)}},
       std::nullopt},
      {"ties go to the first",
       {"d", "seal leak", {}, {}},
       {{"k1", "seal leak", {}, {}}, {"k2", "Seal, leak", {}, {}}},
       "k1"},
      {"unicode lower-casing",
       {"d", "ÜBERDRUCK VENTIL", {}, {}},
       {{"k", "überdruck ventil", {}, {}}},
       "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(best_node_match(c.dropped, c.kept), c.want);
  }
}

TEST_F(Duplicates, PlanRefusalsAndCounts) {
  add_document("keep", "h", "2026-01-01");
  add_document("drop", "h", "2026-01-02");
  add_document("other", "x", "2026-01-02");
  add_document("e1", "", "2026-01-01");
  add_document("e2", "", "2026-01-01");
  add_document("foreign", "h", "2026-01-01", "org-2");
  // Merging a document with itself is refused before any other check.
  EXPECT_EQ(call_error("kb_merge_plan", args("keep", "keep")), "Pick two different documents");
  // A different hash, two empty hashes, another org and a missing id all give the same refusal.
  for (auto [k, d] :
       {std::pair{"keep", "other"}, {"e1", "e2"}, {"keep", "foreign"}, {"keep", "nope"}}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(call_error("kb_merge_plan", args(k, d)), "Those two documents are not the same file");
  }
  // Two unhashed documents are never the same file, for the apply either.
  EXPECT_EQ(call_error("kb_merge_apply", args("e1", "e2")),
            "Those two documents are not the same file");
  // The refused apply deleted neither document.
  EXPECT_EQ(count("SELECT count(*) FROM kb_documents WHERE id IN ('e1', 'e2')"), 2);
  // A plan for documents without nodes reports every count as zero.
  EXPECT_EQ(call_ok("kb_merge_plan", args("keep", "drop")),
            json::parse(R"({"keep":"keep","drop":"drop","nodes_removed":0,"nodes_matched":0,
               "case_refs_repointed":0,"case_refs_dropped":0,"links_repointed":0,"links_dropped":0,
               "reviews_repointed":0,"reviews_dropped":0,"teaching_repointed":0,
               "teaching_cleared":0,"unmatched":[]})"));

  add_doc_node("k1", "keep", "Dry pump trips");
  add_doc_node("d1", "drop", "dry pump trips");  // pairs with k1
  add_doc_node("d2", "drop", "Zeta unmatched");
  add_doc_node("d3", "drop", "Alpha unmatched");
  add_doc_node("d4", "drop", "Teaching only");
  add_node("free", "no document");
  add_case_link("c1", "d1");
  add_case_link("c2", "d2");
  add_link("d1", "k1");    // counted, repointed
  add_link("free", "d3");  // a node without document: not counted
  add_link("d2", "d3");    // inside the dropped document: not counted
  add_link("k1", "d3");    // counted, dropped
  add_review("d1");
  add_review("d3");
  add_teaching("d1");
  add_teaching("d4");
  // All four dropped nodes are removed, and only d1 pairs with k1. References from paired nodes
  // are repointed and the others dropped or cleared. Links from nodes outside both documents, or
  // inside the dropped one only, are not counted, and unmatched titles are sorted.
  json plan = call_ok("kb_merge_plan", args("keep", "drop"));
  EXPECT_EQ(plan, json::parse(R"({"keep":"keep","drop":"drop","nodes_removed":4,"nodes_matched":1,
               "case_refs_repointed":1,"case_refs_dropped":1,"links_repointed":1,"links_dropped":1,
               "reviews_repointed":1,"reviews_dropped":1,"teaching_repointed":1,
               "teaching_cleared":1,"unmatched":["Alpha unmatched","Zeta unmatched"]})"));
}

TEST_F(Duplicates, UnmatchedIsSortedAndCutAtTwenty) {
  add_document("keep", "h", "2026-01-01");
  add_document("drop", "h", "2026-01-02");
  for (int i = 0; i < 25; ++i) {
    std::string id = "d" + std::to_string(i);
    // Titles run from "Title y" down to "Title a" ('y' - 24), and none can pair because the kept
    // document has no nodes.
    add_doc_node(id, "drop", "Title " + std::string(1, static_cast<char>('y' - i)));
    add_review(id);
  }
  json plan = call_ok("kb_merge_plan", args("keep", "drop"));
  // Sorted ascending and cut to twenty, the list runs from "a" to "t", while reviews_dropped still
  // counts all 25 reviews.
  ASSERT_EQ(plan["unmatched"].size(), 20u);
  EXPECT_EQ(plan["unmatched"][0], "Title a");
  EXPECT_EQ(plan["unmatched"][19], "Title t");
  EXPECT_EQ(plan["reviews_dropped"], 25);
}

TEST_F(Duplicates, ApplyMovesReferencesDeletesTheDocumentAndLeavesNoTrash) {
  add_document("keep", "h", "2026-01-01");
  add_document("drop", "h", "2026-01-02");
  add_doc_node("k1", "keep", "Pump seal leak");
  add_doc_node("d1", "drop", "pump seal leak");
  add_doc_node("d2", "drop", "Pump seal leak again");  // pairs with k1 too
  add_doc_node("lone", "drop", "Nothing alike");
  add_node("third", "third");
  add_link("d1", "third");
  add_link("d2", "third");  // the same link again from the same pair: one stays
  add_link("d1", "k1");     // would become a self-link: cascaded
  add_case_link("both", "k1", "main");
  add_case_link("both", "d1", "side");
  add_case_link("only-drop", "d2", "evidence");
  add_case_link("lonely", "lone", "evidence");
  add_review("d1");
  add_teaching("d2");
  add_teaching("lone");
  sql("INSERT INTO pending_kb_links (id, org_id, document_id, source_title, target_title, "
      "link_type) VALUES ('p', 'org-1', 'drop', 'a', 'b', 't')");
  fs::create_directories(app.app_dir() / "figures" / "drop");
  test::write_file(app.app_dir() / "figures" / "drop" / "f.png", "png");
  fs::create_directories(app.app_dir() / "documents");
  test::write_file(app.app_dir() / "documents" / "drop.pdf", "pdf");
  const auto trash_before = count("SELECT count(*) FROM deleted_records");

  json plan = call_ok("kb_merge_apply", args("keep", "drop"));
  // d1 and d2 both pair with k1, and lone has no match.
  EXPECT_EQ(plan["nodes_removed"], 3);
  EXPECT_EQ(plan["nodes_matched"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM kb_documents WHERE id = 'drop'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM kb_nodes WHERE document_id = 'drop'"), 0);
  // Both links to third become k1 to third, which is kept once; d1 to k1 would point k1 at itself
  // and is removed.
  EXPECT_EQ(test::sql_rows("SELECT source_node_id, target_node_id FROM kb_links"),
            json::parse(R"([["k1","third"]])"));
  EXPECT_EQ(
      test::sql_rows(
          "SELECT investigation_id, entity_id, link_role FROM investigation_links ORDER BY 1"),
      json::parse(R"([["both","k1","main"],["only-drop","k1","evidence"]])"));
  EXPECT_EQ(count("SELECT count(*) FROM kb_reviews WHERE node_id = 'k1'"), 1);
  // Teaching from the paired d2 moves to k1, while lone's teaching keeps its row with no node.
  EXPECT_EQ(test::sql_rows("SELECT node_id FROM teaching_events ORDER BY node_id IS NULL"),
            json::parse(R"([["k1"],[null]])"));
  EXPECT_EQ(count("SELECT count(*) FROM pending_kb_links"), 0);
  // The merge adds nothing to deleted_records but writes one sync tombstone for the dropped
  // document.
  EXPECT_EQ(count("SELECT count(*) FROM deleted_records"), trash_before);
  EXPECT_EQ(count("SELECT count(*) FROM sync_tombstones WHERE table_name = 'kb_documents' AND "
                  "record_id = 'drop'"),
            1);
  EXPECT_FALSE(fs::exists(app.app_dir() / "figures" / "drop"));
  EXPECT_FALSE(fs::exists(app.app_dir() / "documents" / "drop.pdf"));
  // The dropped document is gone, so a repeat apply is refused.
  EXPECT_EQ(call_error("kb_merge_apply", args("keep", "drop")),
            "Those two documents are not the same file");
}

TEST_F(Duplicates, StoredFilesAndFiguresThatMustStay) {
  const fs::path docs = app.app_dir() / "documents";
  fs::create_directories(docs);
  test::TempDir outside;
  const fs::path foreign = outside.path() / "teammate.pdf";
  test::write_file(foreign, "not ours");
  test::write_file(docs / "shared.pdf", "shared");
  fs::create_symlink(foreign, docs / "link.pdf");
  struct Case {
    const char* name;
    std::string drop_id;
    std::string path;
    fs::path survivor;
  };
  // Each dropped document points at a file that must survive the merge: one outside the documents
  // folder, the target of a link that leads outside, and a path the kept document also uses. A
  // path climbing out with dots has no survivor to check; the apply only has to succeed.
  const Case cases[] = {
      {"a path outside the documents folder", "d1", foreign.string(), foreign},
      {"a link in the documents folder to outside", "d2", (docs / "link.pdf").string(), foreign},
      {"a path the kept document shares", "d3", (docs / "shared.pdf").string(),
       docs / "shared.pdf"},
      {"climbing out with dots", "d4", (docs / ".." / ".." / "x").string(), {}},
  };
  add_document("keep", "h", "2026-01-01", "org-1", (docs / "shared.pdf").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_document(c.drop_id, "h", "2026-01-02", "org-1", c.path);
    call_ok("kb_merge_apply", args("keep", c.drop_id));
    // Only cases with a survivor are checked.
    if (!c.survivor.empty()) {
      EXPECT_TRUE(fs::exists(c.survivor));
    }
  }
  // A remaining document whose id differs only in case keeps the figures folder.
  add_document("Fig", "h", "2026-01-02");
  add_document("fig", "h", "2026-01-03");
  fs::create_directories(app.app_dir() / "figures" / "fig");
  call_ok("kb_merge_apply", args("keep", "fig"));
  EXPECT_TRUE(fs::exists(app.app_dir() / "figures" / "fig"));
  // An id that is no safe file name never names a folder.
  add_document("../figures", "h", "2026-01-04");
  // An id containing a path never names a folder to delete, so the fig folder is still there
  // afterwards.
  call_ok("kb_merge_apply", args("keep", "../figures"));
  EXPECT_TRUE(fs::exists(app.app_dir() / "figures" / "fig"));
}

}  // namespace
}  // namespace orvu::search
