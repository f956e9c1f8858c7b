// similar_nodes, vector_search and merge_kb_nodes through the dispatcher, on a real database.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "search/node_commands.hpp"
#include "search_fixture.hpp"

namespace orvu::search {
namespace {

using nlohmann::json;
using test::call_error;
using test::call_ok;
using testing::SearchTest;

// Builds a vector of dim zeros with the listed components set; a dim other than EMBEDDING_DIM
// gives a vector of the wrong length.
Vector axis(std::initializer_list<std::pair<size_t, float>> parts, size_t dim = EMBEDDING_DIM) {
  Vector v(dim, 0.0f);
  for (auto [i, x] : parts) v[i] = x;
  return v;
}

// Collects the id of each hit, keeping the answer's order.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h["id"]);
  return out;
}

class NodeSearch : public SearchTest {
 protected:
  // Against q along axis 0, the cosines are: same 1 despite twice the length, twin 1 in org-2,
  // near 0.7071, edge 3/5 = 0.6, far 0 and opposite -1. Zero, short (10 floats) and odd (7 bytes)
  // have no usable direction. Gone, merged, pending and nullorg all point like q but differ in
  // status, merge state or space.
  void SetUp() override {
    SearchTest::SetUp();
    add_node("q", "query node", "org-1", "archived");  // the given node's own status is not checked
    add_embedding("q", axis({{0, 1}}));
    add_node("same", "same direction");
    add_embedding("same", axis({{0, 2}}));
    add_node("twin", "identical, other space", "org-2");
    add_embedding("twin", axis({{0, 1}}));
    add_node("near", "near");
    add_embedding("near", axis({{0, 1}, {1, 1}}));  // cosine 0.7071
    add_node("edge", "exactly 0.6");
    add_embedding("edge", axis({{0, 3}, {1, 4}}));  // cosine exactly 0.6
    add_node("far", "orthogonal");
    add_embedding("far", axis({{1, 1}}));
    add_node("opposite", "opposite");
    add_embedding("opposite", axis({{0, -1}}));
    add_node("zero", "zero vector");
    add_embedding("zero", axis({}));
    add_node("short", "other length");
    add_embedding("short", axis({{0, 1}}, 10));
    add_node("odd", "odd blob");
    add_embedding("odd", std::vector<std::uint8_t>(7, 0));
    add_node("gone", "archived", "org-1", "archived");
    add_embedding("gone", axis({{0, 1}}));
    add_node("merged", "merged");
    add_embedding("merged", axis({{0, 1}}));
    sql("UPDATE kb_nodes SET merged_into = 'same' WHERE id = 'merged'");
    add_node("pending", "pending review", "org-1", "pending_review");
    add_embedding("pending", axis({{0, 1}}));
    add_node("nullorg", "no space", "org-1");
    sql("UPDATE kb_nodes SET org_id = NULL WHERE id = 'nullorg'");
    add_embedding("nullorg", axis({{0, 1}}));
  }
  json similar(json args) { return call_ok("similar_nodes", {{"args", args}}); }
  json search(json args) { return call_ok("vector_search", {{"args", args}}); }
};

// Results never include q itself, archived gone or merged, yet they keep twin from another space,
// pending and nullorg. The four exact matches appear in the order the nodes were added here.
TEST_F(NodeSearch, SimilarNodesThresholdsLimitsAndExclusions) {
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> ids;
  };
  // The defaults keep edge at 0.6 but drop far at 0. A min_score of exactly 0.6 keeps edge and one
  // just above drops it, so the bound is inclusive.
  const std::vector<Case> cases = {
      {"defaults", {{"node_id", "q"}}, {"same", "twin", "pending", "nullorg", "near", "edge"}},
      {"exact threshold kept",
       {{"node_id", "q"}, {"min_score", 0.6}},
       {"same", "twin", "pending", "nullorg", "near", "edge"}},
      {"just above",
       {{"node_id", "q"}, {"min_score", 0.6000001}},
       {"same", "twin", "pending", "nullorg", "near"}},
      {"limit", {{"node_id", "q"}, {"limit", 2}}, {"same", "twin"}},
      {"limit zero", {{"node_id", "q"}, {"limit", 0}}, {}},
      {"zero and other lengths score 0",
       {{"node_id", "q"}, {"min_score", 0}, {"limit", 100}},
       {"same", "twin", "pending", "nullorg", "near", "edge", "far", "zero", "short"}},
      {"opposite only from -1",
       {{"node_id", "q"}, {"min_score", -1}, {"limit", 100}},
       {"same", "twin", "pending", "nullorg", "near", "edge", "far", "zero", "short", "opposite"}},
      {"no embedding", {{"node_id", "nowhere"}}, {}},
      {"odd query blob", {{"node_id", "odd"}}, {}},
  };
  // Zero and short score 0 and show once min_score is 0, opposite needs -1, and odd's 7-byte blob
  // never appears. A query node without an embedding, or with an unreadable one, answers an empty
  // list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(similar(c.args)), c.ids);
  }
  // Keys in the record's order.
  auto first = orvu::json::write(similar_nodes({"q", 1, std::nullopt}));
  // A direct call asking for one hit writes its score as 1.0 and the missing document id as null.
  EXPECT_EQ(
      first.dump(),
      R"([{"id":"same","title":"same direction","node_type":"concept","document_id":null,"score":1.0}])");
  // A whole number written as 5.0 is still refused as limit.
  EXPECT_NE(call_error("similar_nodes", {{"args", {{"node_id", "q"}, {"limit", 5.0}}}})
                .find("invalid args"),
            std::string::npos);
}

TEST_F(NodeSearch, VectorSearchKeepsApprovedNodesOfTheSpacePointingTheSameWay) {
  json q = json::array();
  for (float f : axis({{0, 1}})) q.push_back(f);
  // Pending, gone and nullorg drop out and q itself is archived, while merged stays; edge at
  // exactly 0.6 is kept and far at 0 is not.
  json hits = search({{"query_embedding", q}, {"org_id", "org-1"}});
  // Only status and space count: a merged node that is still approved is found.
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"same", "merged", "near", "edge"}));
  EXPECT_EQ(hits[0]["score"], 1.0);
  // A hit also carries the node's content and a null ontology_node_id.
  EXPECT_EQ(hits[0]["content"], "content of same direction");
  EXPECT_TRUE(hits[0]["ontology_node_id"].is_null());
  EXPECT_EQ(ids_of(search({{"query_embedding", q}, {"org_id", "org-1"}, {"limit", 1}})),
            std::vector<std::string>{"same"});
  // A limit of 0 gives an empty array, not an error.
  EXPECT_EQ(search({{"query_embedding", q}, {"org_id", "org-1"}, {"limit", 0}}), json::array());
  // The same query in org-2 finds only twin.
  EXPECT_EQ(ids_of(search({{"query_embedding", q}, {"org_id", "org-2"}})),
            std::vector<std::string>{"twin"});
}

// The space's vectors stay in memory between searches; every kind of write in between must show
// in the next answer, whoever made it.
TEST_F(NodeSearch, VectorSearchSeesEveryWriteMadeBetweenSearches) {
  json q = json::array();
  for (float f : axis({{0, 1}})) q.push_back(f);
  const json args = {{"query_embedding", q}, {"org_id", "org-1"}};
  // This first search fills the in-memory vectors that every later step has to see past.
  ASSERT_EQ(ids_of(search(args)), (std::vector<std::string>{"same", "merged", "near", "edge"}));
  struct Step {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> ids;
  };
  // The steps are cumulative, and each write goes straight to SQL rather than through a command.
  const std::vector<Step> steps = {
      {"a new node with its vector",
       [&] {
         add_node("new", "new node");
         add_embedding("new", axis({{0, 1}}));
       },
       {"same", "merged", "new", "near", "edge"}},
      {"archived",
       [&] { sql("UPDATE kb_nodes SET status = 'archived' WHERE id = 'near'"); },
       {"same", "merged", "new", "edge"}},
      {"approved",
       [&] { sql("UPDATE kb_nodes SET status = 'approved' WHERE id = 'pending'"); },
       {"same", "merged", "pending", "new", "edge"}},
      {"vector replaced",
       [&] {
         // Copying far's orthogonal vector over same's drops same from the hits, though its node
         // row is untouched.
         sql("UPDATE kb_embeddings SET embedding = (SELECT embedding FROM kb_embeddings WHERE "
             "node_id = 'far') WHERE node_id = 'same'");
       },
       {"merged", "pending", "new", "edge"}},
      {"node deleted",
       [&] { sql("DELETE FROM kb_nodes WHERE id = 'merged'"); },
       {"pending", "new", "edge"}},
      {"vector deleted",
       [&] { sql("DELETE FROM kb_embeddings WHERE node_id = 'pending'"); },
       {"new", "edge"}},
      {"moved to another space",
       [&] { sql("UPDATE kb_nodes SET org_id = 'org-2' WHERE id = 'edge'"); },
       {"new"}},
      {"every vector deleted", [&] { sql("DELETE FROM kb_embeddings"); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(ids_of(search(args)), step.ids);
  }
}

// A hit's texts are read when it is answered, not when the vectors were packed.
TEST_F(NodeSearch, VectorSearchAnswersTheTextsOfTheMoment) {
  json q = json::array();
  for (float f : axis({{0, 1}})) q.push_back(f);
  const json args = {{"query_embedding", q}, {"org_id", "org-1"}, {"limit", 1}};
  // This search packs the vectors before the texts change.
  ASSERT_EQ(search(args)[0]["title"], "same direction");
  // Only title and content change; the stored vector stays as it was.
  sql("UPDATE kb_nodes SET title = 'renamed', content = 'new text' WHERE id = 'same'");
  const json hit = search(args)[0];
  EXPECT_EQ(hit["title"], "renamed");
  EXPECT_EQ(hit["content"], "new text");
}

TEST_F(NodeSearch, VectorSearchBadQueriesAnswerNothingAndNeverFail) {
  json zeros = json::array();
  // All dim components are zero, so the query has no direction.
  for (size_t i = 0; i < EMBEDDING_DIM; ++i) zeros.push_back(0);
  json huge = zeros;
  huge[0] = 1e39;  // beyond float: an infinite component, no meaningful score
  huge[1] = 1;
  // Three components against stored vectors of 384 is a length mismatch.
  json wrong_length = json::array({1, 0, 0});
  for (json q : {json::array(), zeros, huge, wrong_length}) {
    SCOPED_TRACE(q.dump().substr(0, 40));
    // Each bad query gives an empty array rather than an error.
    EXPECT_EQ(search({{"query_embedding", q}, {"org_id", "org-1"}}), json::array());
  }
  // A non-numeric component is refused while the arguments are parsed.
  EXPECT_NE(
      call_error("vector_search", {{"args", {{"query_embedding", {1, "x"}}, {"org_id", "o"}}}})
          .find("invalid args"),
      std::string::npos);
  // A stored embedding that is not a blob is a database error, not a silent skip.
  sql("UPDATE kb_embeddings SET embedding = 'text' WHERE node_id = 'same'");
  json q = json::array();
  for (float f : axis({{0, 1}})) q.push_back(f);
  // The text-typed value fails the whole search, naming column index 7 and the name embedding.
  EXPECT_EQ(call_error("vector_search", {{"args", {{"query_embedding", q}, {"org_id", "org-1"}}}}),
            "Database error: Invalid column type Text at index: 7, name: embedding");
}

class NodeMerge : public SearchTest {
 protected:
  // Calls merge_kb_nodes with the two ids and returns its answer of merged and reason.
  json merge(const std::string& canonical, const std::string& duplicate) {
    return call_ok("merge_kb_nodes",
                   {{"args", {{"canonical_id", canonical}, {"duplicate_id", duplicate}}}});
  }
  // Lists every link as source>target:type, sorted, so whole link tables compare as one value.
  std::vector<std::string> links() {
    std::vector<std::string> out;
    for (const auto& r : test::sql_rows(
             "SELECT source_node_id || '>' || target_node_id || ':' || link_type FROM kb_links "
             "ORDER BY 1"))
      out.push_back(r[0]);
    return out;
  }
};

// The checks run in a fixed order. Equal ids are refused first, even when neither exists, and the
// canonical node comes next, where an archived one counts as missing. The duplicate follows, where
// archived or merged count alike, and last comes the duplicate's user verification.
TEST_F(NodeMerge, RefusalsInOrderChangeNothing) {
  add_node("c", "Canonical");
  add_node("d", "Duplicate");
  add_node("arch", "Archived", "org-1", "archived");
  add_node("v", "Verified");
  sql("UPDATE kb_nodes SET verified_by_user = 1 WHERE id IN ('v', 'c')");
  add_node("m", "Merged before");
  sql("UPDATE kb_nodes SET merged_into = 'c' WHERE id = 'm'");
  struct Case {
    std::string canonical, duplicate, reason;
  };
  const Case cases[] = {
      {"nowhere", "nowhere", "same node"},
      {"arch", "d", "canonical missing"},
      {"nowhere", "also-nowhere", "canonical missing"},
      {"c", "arch", "duplicate missing or already merged"},
      {"c", "m", "duplicate missing or already merged"},
      {"c", "v", "duplicate is user-verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canonical + "/" + c.duplicate);
    EXPECT_EQ(merge(c.canonical, c.duplicate), (json{{"merged", false}, {"reason", c.reason}}));
  }
  // After all the refusals, only the node created archived is archived.
  EXPECT_EQ(count("SELECT count(*) FROM kb_nodes WHERE status = 'archived'"), 1);
  // A verified canonical node does not block.
  EXPECT_EQ(merge("c", "d"), (json{{"merged", true}, {"reason", nullptr}}));
}

// A merge repoints d's links to c and keeps their type, dropping any that would repeat an existing
// link or become a self-link. So b>d:cause becomes b>c:cause, and a>a stays because it never
// touched d.
TEST_F(NodeMerge, LinksEmbeddingsCasesChildrenAndTheArchive) {
  for (const char* id : {"c", "d", "x", "y", "child", "fix", "a", "b"}) add_node(id, id);
  sql("UPDATE kb_nodes SET parent_id = 'd' WHERE id = 'child'");
  sql("UPDATE kb_nodes SET supersedes_id = 'd' WHERE id = 'fix'");
  add_link("d", "x");  // collides with c>x: only c>x stays
  add_link("c", "x");
  add_link("d", "y");  // moves to c>y
  add_link("c", "d");  // becomes a self-link: deleted
  add_link("d", "d");  // deleted
  add_link("a", "a");  // an unrelated self-link stays
  add_link("b", "d", "cause");
  // Both nodes have an embedding, and only c's survives the merge.
  add_embedding("c", testing::fake_vector("c"));
  add_embedding("d", testing::fake_vector("d"));
  // case-both links both nodes, so d's link is dropped and c keeps its main role; case-dup's link
  // moves to c with its evidence role.
  add_case_link("case-both", "c", "main");
  add_case_link("case-both", "d", "other");
  add_case_link("case-dup", "d", "evidence");

  EXPECT_EQ(merge("c", "d")["merged"], true);
  EXPECT_EQ(links(),
            (std::vector<std::string>{"a>a:related", "b>c:cause", "c>x:related", "c>y:related"}));
  EXPECT_EQ(count("SELECT count(*) FROM kb_embeddings WHERE node_id = 'd'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM kb_embeddings WHERE node_id = 'c'"), 1);
  auto cases = test::sql_rows(
      "SELECT investigation_id, entity_id, link_role FROM investigation_links ORDER BY 1, 2");
  EXPECT_EQ(cases, json::parse(R"([["case-both","c","main"],["case-dup","c","evidence"]])"));
  // Children by parent_id and nodes superseding d now point at c.
  EXPECT_EQ(count("SELECT count(*) FROM kb_nodes WHERE parent_id = 'c' AND id = 'child'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM kb_nodes WHERE supersedes_id = 'c' AND id = 'fix'"), 1);
  auto dup = test::sql_rows("SELECT status, merged_into FROM kb_nodes WHERE id = 'd'");
  // d is not deleted: it stays as an archived row pointing at c.
  EXPECT_EQ(dup, json::parse(R"([["archived","c"]])"));
  // A second merge of the same pair sees the first one's result.
  EXPECT_EQ(merge("c", "d")["reason"], "duplicate missing or already merged");
}

TEST_F(NodeMerge, AFailingStepLeavesNothingChanged) {
  add_node("c", "C");
  add_node("d", "D");
  add_node("x", "X");
  add_link("d", "x");
  add_embedding("d", testing::fake_vector("d"));
  add_case_link("case", "d");
  // The temp trigger aborts any update of merged_into. Links, embedding, case link and aliases all
  // still as before show that whichever merge steps ran before it are undone with it.
  sql("CREATE TEMP TRIGGER refuse_archive BEFORE UPDATE OF merged_into ON kb_nodes "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  EXPECT_EQ(
      call_error("merge_kb_nodes", {{"args", {{"canonical_id", "c"}, {"duplicate_id", "d"}}}}),
      "Database error: forced failure");
  sql("DROP TRIGGER refuse_archive");
  EXPECT_EQ(links(), std::vector<std::string>{"d>x:related"});
  EXPECT_EQ(count("SELECT count(*) FROM kb_embeddings WHERE node_id = 'd'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM investigation_links WHERE entity_id = 'd'"), 1);
  // No node got new aliases, so the alias merge did not persist either.
  EXPECT_EQ(count("SELECT count(*) FROM kb_nodes WHERE aliases != '[]'"), 0);
}

// merged_aliases answers a JSON array text. Canonical aliases come first, then the duplicate's
// title and aliases, each trimmed. Blank entries are dropped, and a repeat of the canonical title
// or of an earlier entry is skipped without regard to case.
TEST(MergedAliases, Table) {
  struct Case {
    const char* name;
    std::string_view canonical_title, canonical_aliases, duplicate_title, duplicate_aliases;
    std::string_view want;
  };
  // A canonical list that fails to parse, or holds any non-string, is replaced entirely, so ["a",
  // 1] yields just ["b"]. A duplicate list with trailing text is ignored, white space around valid
  // JSON is accepted, and no-break and em spaces are trimmed like blanks.
  const Case cases[] = {
      {"title differs in case and blanks", "Dry Pump", "[]", "  dry pump ", "[]", "[]"},
      {"new title then new aliases", "Pump", R"(["A"])", "Vacuum pump", R"(["vp", "a", "  "])",
       R"(["A","Vacuum pump","vp"])"},
      {"unreadable canonical aliases replaced", "Pump", "not json", "Other", R"(["x"])",
       R"(["Other","x"])"},
      {"unreadable duplicate aliases ignored", "Pump", R"( ["a"] )", "b", R"(["x"] trailing)",
       R"(["a","b"])"},
      {"non-string element", "Pump", R"(["a", 1])", "b", "[]", R"(["b"])"},
      {"unicode white space trimmed", "Pump", "[]", "\u00a0seal\u2003", "[]", R"(["seal"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged_aliases(c.canonical_title, c.canonical_aliases, c.duplicate_title,
                             c.duplicate_aliases),
              c.want);
  }
  // With 100000 opening brackets both lists are unreadable, and the answer is just the duplicate
  // title rather than a failure.
  std::string deep(100000, '[');
  EXPECT_EQ(merged_aliases("P", deep, "t", deep), R"(["t"])");
}

}  // namespace
}  // namespace orvu::search
