// Shared set-up of the search tests: a prepared app data folder, rows written straight through
// the statement wrapper, and a deterministic embedder in the model's place that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "search/embedding.hpp"
#include "support/app_fixture.hpp"

namespace orvu::search::testing {

// A bag of words: each word (lower-cased ASCII letters and digits) adds 1 to one of 384 slots
// chosen by its hash; unit length, or zeros for a text without words.
inline Vector fake_vector(std::string_view text) {
  Vector v(EMBEDDING_DIM, 0.0f);
  std::string word;
  // flush adds the word gathered so far to its hashed slot, then empties it. An empty word adds
  // nothing, so runs of separators count for nothing and a text of only separators stays all
  // zeros.
  auto flush = [&] {
    if (word.empty()) return;
    v[std::hash<std::string>{}(word) % EMBEDDING_DIM] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    else
      flush();
  }
  // The last word has no separator after it, so it is flushed here or it would be lost.
  flush();
  // Divides every slot by the Euclidean norm. For example, "pump pump seal" with its two words in
  // different slots gives 2 and 1, norm sqrt(5), so 2/sqrt(5) and 1/sqrt(5). A zero norm skips the
  // division and keeps the all-zero vector.
  double n = 0;
  for (float f : v) n += double(f) * f;
  if (n > 0)
    for (float& f : v) f = static_cast<float>(f / std::sqrt(n));
  return v;
}

// Copies the bytes of to_blob into a byte vector, the form that add_embedding and the tests'
// bind_blob calls take.
inline std::vector<std::uint8_t> blob_of(const Vector& v) {
  std::string b = to_blob(v);
  return {b.begin(), b.end()};
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets this embedder. TearDown removes it again because the lambda captures this
    // fixture.
    set_embedder_for_tests([this](const std::vector<std::string>& texts) {
      // The count rises before fail_call is asked, so fail_call gets the 1-based number of the
      // current call. A failing call is counted too.
      ++calls;
      // Throws as a failed model load would. Tests set fail_call to check that rows are still
      // written, with a NULL embedding.
      if (fail_call && fail_call(calls.load(), texts))
        throw AppError::ai("Could not load the embedding model at /nowhere/model.onnx: gone");
      std::vector<Vector> out;
      for (const auto& t : texts) out.push_back(fake_vector(t));
      return out;
    });
    // A second organization, so tests can put rows outside org-1 and check that they never show up
    // in its results.
    sql("INSERT INTO organizations (id, name, slug) VALUES ('org-2', 'Other', 'other')");
  }
  void TearDown() override { set_embedder_for_tests(nullptr); }

  // Runs statements with ?1.. bound to the given texts (nullptr binds NULL).
  void sql(const std::string& text, std::vector<std::optional<std::string>> params = {}) {
    db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(db, text);
      // Element i binds ?(i+1), so the first parameter is ?1.
      for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
      st.run();
    });
  }
  // Steps once and returns column 0 of the first row. It is meant for SELECT count(*) queries, and
  // any further rows are ignored.
  std::int64_t count(const std::string& text, std::vector<std::string> params = {}) {
    return db::run_with_database([&](const db::DbGuard& db) {
      db::Statement st(db, text);
      for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
      st.step();
      return st.column_int(0);
    });
  }
  void add_node(const std::string& id, const std::string& title, std::string org = "org-1",
                std::string status = "approved", std::optional<std::string> document = {},
                std::string content = "") {
    // Every node gets node_type 'concept'. An empty content becomes "content of " plus the title,
    // so no node added here has empty content.
    sql("INSERT INTO kb_nodes (id, org_id, document_id, title, content, node_type, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'concept', ?6)",
        {id, org, document, title, content.empty() ? "content of " + title : content, status});
  }
  void add_embedding(const std::string& node, const std::vector<std::uint8_t>& blob) {
    db::run_with_database([&](const db::DbGuard& db) {
      // The embedding id is 'e-' followed by the node id; for example, node 'n1' gets 'e-n1'.
      db::Statement st(db,
                       "INSERT INTO kb_embeddings (id, node_id, embedding, chunk_text, model) "
                       "VALUES ('e-' || ?1, ?1, ?2, '', 'all-minilm-l6-v2')");
      st.bind(1, node).bind_blob(2, blob);
      st.run();
    });
  }
  void add_embedding(const std::string& node, const Vector& v) { add_embedding(node, blob_of(v)); }
  void add_link(const std::string& from, const std::string& to,
                const std::string& type = "related") {
    // The link id is source>target:type, for example 'a>b:related', built in SQL from the same
    // three parameters.
    sql("INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES "
        "(?1 || '>' || ?2 || ':' || ?3, ?1, ?2, ?3)",
        {from, to, type});
  }
  void add_case(const std::string& id) {
    // OR IGNORE lets several add_case_link calls share one case. The case's title is its own id,
    // and it always belongs to org-1.
    sql("INSERT OR IGNORE INTO investigations (id, org_id, title, created_by) VALUES (?1, 'org-1', "
        "?1, 'user-1')",
        {id});
  }
  void add_case_link(const std::string& case_id, const std::string& node,
                     const std::string& role = "evidence") {
    // Makes sure the case row exists before the link that refers to it.
    add_case(case_id);
    sql("INSERT INTO investigation_links (investigation_id, entity_type, entity_id, link_role) "
        "VALUES (?1, 'kb_node', ?2, ?3)",
        {case_id, node, role});
  }

  // A temporary app data folder for this test. The workspace tests put their files under
  // app.app_dir().
  test::TempAppData app;
  // Tests read this before and after a command to learn how many embedder calls it made.
  std::atomic<int> calls{0};
  // (call number from 1, texts) -> true to fail that call.
  std::function<bool(int, const std::vector<std::string>&)> fail_call;
};

}  // namespace orvu::search::testing
