// workspace_search over chunks written straight into the index: the word list, the meaning
// list, their fusion, paging and the reason texts.
#include <gtest/gtest.h>

#include "search/workspace_commands.hpp"
#include "search_fixture.hpp"

namespace orvu::search {
namespace {

using nlohmann::json;
using test::call_ok;

class WorkspaceSearch : public testing::SearchTest {
 protected:
  // A chunk whose vector is the fake embedding of `meaning` (none when empty).
  void chunk(const std::string& id, const std::string& heading, const std::string& text,
             const std::string& meaning = "", const std::string& org = "org-1") {
    db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(
          db,
          "INSERT INTO workspace_chunks (id, org_id, path, chunk_index, heading, text, "
          "file_mtime, file_size, embedding) VALUES (?1, ?2, ?1 || '.md', 0, ?3, ?4, "
          "'1', 1, ?5)");
      st.bind(1, id).bind(2, org).bind(3, heading).bind(4, text);
      if (meaning.empty())
        st.bind(5, nullptr);
      else
        st.bind_blob(5, testing::blob_of(testing::fake_vector(meaning)));
      st.run();
    });
  }
  json search(const std::string& query, json extra = json::object()) {
    json args = {{"org_id", "org-1"}, {"query", query}};
    args.update(extra);
    return call_ok("workspace_search", {{"args", args}});
  }
  static std::vector<std::string> paths_of(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["path"]);
    return out;
  }
};

TEST(FtsMatchTerms, Table) {
  struct Case {
    std::string_view query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"seal \"pump\" leak", {"\"seal\"*", "\"pump\"*", "\"leak\"*"}},
      {"   \t ", {}},
      {"\"\" \"", {}},
      {"a b c d e f g h i j k l",
       {"\"a\"*", "\"b\"*", "\"c\"*", "\"d\"*", "\"e\"*", "\"f\"*", "\"g\"*", "\"h\"*"}},
      {"\"\" b c d e f g h i",
       {"\"b\"*", "\"c\"*", "\"d\"*", "\"e\"*", "\"f\"*", "\"g\"*", "\"h\"*"}},
      {"dry\u00a0pump\u3000seal", {"\"dry\"*", "\"pump\"*", "\"seal\"*"}},
      {"o'ring AND -x*", {"\"o'ring\"*", "\"AND\"*", "\"-x*\"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(fts_match_terms(c.query), c.terms);
  }
}

TEST_F(WorkspaceSearch, FusionOrderReasonsAndExcerpts) {
  chunk("both", "Pump seals", "The dry pump trips when the seal leaks.", "pump trips");
  chunk("words", "", "pump trips again and again", "");
  chunk("meaning", "Vacuum", std::string(100, 'z') + "\u00e9" + std::string(200, 'y'),
        "pump trips");
  chunk("nothing", "", "unrelated", "cooling water");
  // Words rank the shorter chunk first; meaning ranks the two equal vectors in read order.
  json hits = search("pump trips");
  EXPECT_EQ(paths_of(hits), (std::vector<std::string>{"both.md", "words.md", "meaning.md"}));
  EXPECT_DOUBLE_EQ(hits[0]["score"].get<double>(), 1.0 / 62 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(hits[1]["score"].get<double>(), 1.0 / 61);
  EXPECT_DOUBLE_EQ(hits[2]["score"].get<double>(), 1.0 / 62);
  EXPECT_EQ(hits[0]["reason"], "its words and its meaning match, in \"Pump seals\"");
  EXPECT_EQ(hits[1]["reason"], "its words match, in this note");
  EXPECT_EQ(hits[1]["excerpt"], "pump trips again and again");
  EXPECT_EQ(hits[2]["reason"], "similar in meaning, in \"Vacuum\"");
  // Meaning only: the first 240 characters, not bytes.
  EXPECT_EQ(hits[2]["excerpt"], std::string(100, 'z') + "\u00e9" + std::string(139, 'y'));

  // First in both lists: the highest score there is.
  sql("UPDATE workspace_chunks SET embedding = NULL WHERE id != 'both'");
  hits = search("dry pump trips");
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], "both.md");
  EXPECT_DOUBLE_EQ(hits[0]["score"].get<double>(), 2.0 / 61);
}

TEST_F(WorkspaceSearch, OrRetryOnlyForSeveralTerms) {
  chunk("a", "", "the pump", "");
  chunk("b", "", "the seal", "");
  fail_call = [](int, const std::vector<std::string>&) { return true; };  // no model
  EXPECT_EQ(paths_of(search("pump seal")), (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(search("valve"), json::array());
  // Prefix phrases: "pu" finds "pump"; quotes inside the query are plain text.
  EXPECT_EQ(paths_of(search("\"pu")), std::vector<std::string>{"a.md"});
  // Terms the full-text engine would read as syntax are quoted, never an error.
  EXPECT_EQ(search("NEAR( AND OR * ^"), json::array());
}

TEST_F(WorkspaceSearch, WithoutAModelWordsAloneDecide) {
  chunk("a", "Pump", "pump trips", "pump trips");
  fail_call = [](int, const std::vector<std::string>&) { return true; };
  json hits = search("pump");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["reason"], "its words match, in \"Pump\"");
  EXPECT_EQ(search("   "), json::array());
}

TEST_F(WorkspaceSearch, MeaningThresholdAndUnusableVectors) {
  // Two of the query's words in a text of ten distinct words: cosine 2/sqrt(2*10) ~ 0.447.
  chunk("close", "", "x", "alpha beta c d e f g h i j");
  // One shared word of eleven: 1/sqrt(2*11) ~ 0.213, below 0.3.
  chunk("far", "", "x", "alpha k l m n o p q r s t");
  chunk("null", "", "x", "");
  sql("INSERT INTO workspace_chunks (id, org_id, path, chunk_index, text, file_mtime, file_size, "
      "embedding) VALUES ('odd', 'org-1', 'odd.md', 0, 'x', '1', 1, x'00000000ff')");
  chunk("other space", "", "x", "alpha beta", "org-2");
  EXPECT_EQ(paths_of(search("alpha beta")), std::vector<std::string>{"close.md"});
}

TEST_F(WorkspaceSearch, PagingLimitsAndTies) {
  for (int i = 0; i < 60; ++i) chunk("n" + std::to_string(100 + i), "", "pump", "");
  fail_call = [](int, const std::vector<std::string>&) { return true; };
  EXPECT_EQ(search("pump").size(), 10u);
  EXPECT_EQ(search("pump", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(search("pump", {{"limit", 500}}).size(), 50u);
  // The pool grows with the offset, so deep pages still fill.
  json deep = search("pump", {{"limit", 5}, {"offset", 50}});
  EXPECT_EQ(deep.size(), 5u);
  EXPECT_EQ(search("pump", {{"offset", 60}}), json::array());
  EXPECT_EQ(search("pump", {{"offset", 1u << 31}, {"limit", 50}}), json::array());
  // Equal fused scores come in ascending order of their ids.
  chunk("t2", "", "", "tie word");
  chunk("t1", "", "", "tie word");
  fail_call = nullptr;
  EXPECT_EQ(paths_of(search("tie word")), (std::vector<std::string>{"t1.md", "t2.md"}));
}

TEST_F(WorkspaceSearch, AnEmptySpaceAnswersNothing) {
  EXPECT_EQ(search("anything"), json::array());
  fail_call = [](int, const std::vector<std::string>&) { return true; };
  EXPECT_EQ(search("anything"), json::array());
}

}  // namespace
}  // namespace orvu::search
