// ai_embed on the tiny model and embeddings_backfill with the counting embedder, through the
// dispatcher.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/internal/engine.hpp"
#include "search_fixture.hpp"

namespace orvu::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::call_error;
using test::call_ok;

// The answer holds only the embeddings key, with one vector per text in input order, and every
// component must equal what embed_texts gives for the same texts, the empty string included.
TEST(AiEmbed, AnswersTheModelVectorsAsShortestFloats) {
  test::TempAppData app;
  // Dropping any engine loaded by an earlier test makes this call load from the ORVU_MODEL_DIR set
  // below; the same reset at the end keeps the tiny model from carrying over into later tests.
  engine::forget_loaded_for_tests();
  test::ScopedEnv env("ORVU_MODEL_DIR", (fs::path(ORVU_TEST_DATA) / "search" / "model").string());
  json r = call_ok("ai_embed", {{"args", {{"texts", {"dry pump trip", "", "seal"}}}}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r["embeddings"].size(), 3u);
  auto direct = embed_texts({"dry pump trip", "", "seal"});
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(r["embeddings"][i].size(), EMBEDDING_DIM);
    for (size_t h = 0; h < EMBEDDING_DIM; ++h) {
      const json& x = r["embeddings"][i][h];
      // Narrowing the JSON number back to float must give the exact float, so the command may not
      // round the value it writes.
      EXPECT_EQ(static_cast<float>(x.get<double>()), direct[i][h]);
      // Written as the float's shortest decimal, not the double's 17 digits.
      EXPECT_EQ(x.dump(), json(std::stod(fmt::format("{}", direct[i][h]))).dump());
    }
  }
  // An empty list is answered with an empty array, not an error.
  EXPECT_EQ(call_ok("ai_embed", {{"args", {{"texts", json::array()}}}}),
            json::parse(R"({"embeddings": []})"));
  // One element of the wrong type rejects the whole call, and the dispatcher's text names both the
  // argument and the command.
  EXPECT_EQ(
      call_error("ai_embed", {{"args", {{"texts", {"a", 1}}}}}),
      "invalid args `args` for command `ai_embed`: invalid type: integer `1`, expected a string");
  engine::forget_loaded_for_tests();
}

TEST(AiEmbed, WithoutAModelFailsWithTheEngineText) {
  test::TempAppData app;
  engine::forget_loaded_for_tests();
  test::TempDir empty;
  test::ScopedEnv env("ORVU_MODEL_DIR", empty.path().string());
  // Even an empty list needs the model, so the load failure surfaces although there is nothing to
  // embed; only the prefix is checked because the rest names the path and the cause.
  std::string e = call_error("ai_embed", {{"args", {{"texts", json::array()}}}});
  EXPECT_EQ(e.rfind("AI error: Could not load the embedding model at ", 0), 0u) << e;
}

class Backfill : public testing::SearchTest {
 protected:
  // Wraps the given arguments under the args key; the default empty object leaves every argument
  // to the command's default.
  json backfill(json args = json::object()) {
    return call_ok("embeddings_backfill", {{"args", args}});
  }
};

TEST_F(Backfill, BatchSizesAndTheRemainingCount) {
  for (int i = 0; i < 300; ++i) add_node(fmt::format("n{:03}", i), "node " + std::to_string(i));
  struct Step {
    json args;
    int embedded, remaining;
  };
  // The steps run in order on the same 300 nodes. Limit 0 embeds nothing and also reports
  // remaining 0. No limit, or a null one, takes 64 (300 to 236, then 236 to 172). A limit of 1000
  // takes all 172 left, and after that nothing remains.
  const Step steps[] = {
      {{{"limit", 0}}, 0, 0},  // nothing counted either
      {json::object(), 64, 236},   {{{"limit", nullptr}}, 64, 172},
      {{{"limit", 1000}}, 172, 0}, {{{"limit", 5}}, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.dump());
    EXPECT_EQ(backfill(s.args), (json{{"embedded", s.embedded}, {"remaining", s.remaining}}));
  }
  // The counting embedder ran once for each batch that embedded something; the limit-0 step and
  // the final empty step made no call.
  EXPECT_EQ(calls, 3);
  for (int i = 0; i < 300; ++i) add_node(fmt::format("m{:03}", i), "more");
  // With 300 new nodes waiting, a limit of 1000 still embeds only 256, so one call is capped at
  // 256.
  EXPECT_EQ(backfill({{"limit", 1000}})["embedded"], 256);
  // Negative numbers, any floating value even when whole, and numeric strings are all refused as
  // invalid args.
  for (json bad : {json(-1), json(5.0), json(5e0), json("5")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(
        call_error("embeddings_backfill", {{"args", {{"limit", bad}}}}).rfind("invalid args", 0),
        0u);
  }
}

// The content is 2000 two-byte characters. The stored text is the title, a newline and the first
// 1500 characters of content, so SQLite's character length is 6 + 1500 = 1506, against 5 + 1 + 3 =
// 9 for the short node.
TEST_F(Backfill, StoredRowsAndTheContentPrefixInCharacters) {
  std::string long_content;
  for (int i = 0; i < 2000; ++i) long_content += "\u00e9";
  add_node("long", "Title", "org-2", "archived", std::nullopt, long_content);
  add_node("short", "Short", "org-1", "pending_review", std::nullopt, "abc");
  sql("UPDATE kb_nodes SET merged_into = 'short' WHERE id = 'long'");
  // Neither the merged, archived node nor the pending one is skipped: both nodes are embedded.
  EXPECT_EQ(backfill(), (json{{"embedded", 2}, {"remaining", 0}}));
  auto rows = test::sql_rows(
      "SELECT node_id, length(embedding), chunk_index, model, length(chunk_text), "
      "length(id), created_at LIKE '____-__-__ __:__:__' FROM kb_embeddings ORDER BY node_id");
  // Each row holds one chunk at index 0, 1536 bytes of embedding (384 floats of 4 bytes), a
  // 32-character id and a created_at of the form YYYY-MM-DD HH:MM:SS.
  EXPECT_EQ(rows, json::parse(R"([["long",1536,0,"all-minilm-l6-v2",1506,32,1],
                                   ["short",1536,0,"all-minilm-l6-v2",9,32,1]])"));
  EXPECT_EQ(test::sql_rows("SELECT chunk_text FROM kb_embeddings WHERE node_id = 'short'"),
            json::parse(R"([["Short\nabc"]])"));
}

TEST_F(Backfill, NothingIsWrittenWhenTheModelOrAnInsertFails) {
  add_node("a", "A");
  add_node("b", "B");
  // A fail_call that answers true makes the counting embedder fail as a model load, and that error
  // reaches the caller with no row written.
  fail_call = [](int, const std::vector<std::string>&) { return true; };
  EXPECT_EQ(call_error("embeddings_backfill", {{"args", json::object()}}),
            "AI error: Could not load the embedding model at /nowhere/model.onnx: gone");
  EXPECT_EQ(count("SELECT count(*) FROM kb_embeddings"), 0);
  // A node deleted while the batch is embedded: its insert fails, the whole batch rolls back.
  fail_call = [this](int, const std::vector<std::string>&) {
    sql("DELETE FROM kb_nodes WHERE id = 'b'");
    // Returning false lets the embedding itself succeed, so the failure comes only from the
    // insert.
    return false;
  };
  std::string e = call_error("embeddings_backfill", {{"args", json::object()}});
  EXPECT_EQ(e, "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT count(*) FROM kb_embeddings"), 0);
}

}  // namespace
}  // namespace orvu::search
