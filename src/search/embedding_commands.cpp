/*
 * Embeds texts on request and fills in missing node embeddings one batch at a time. ai_embed hands
 * the texts to embed_texts and writes every float as a JSON number. embeddings_backfill works in
 * three separate database sessions: it reads a batch of nodes that have no embedding row, embeds
 * their text while holding none, stores the vectors in one transaction, and then counts the nodes
 * still without one.
 */
#include "search/embedding_commands.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "db/statement.hpp"
#include "search/embedding.hpp"
#include "search/texts.hpp"

namespace orvu::search {

namespace {

// An absent limit gives 64 and any limit is capped at 256; a limit of 0 reads no rows.
constexpr std::uint64_t DEFAULT_BATCH = 64;
constexpr std::uint64_t MAX_BATCH = 256;
constexpr std::int64_t CONTENT_PREFIX = 1500;

constexpr const char* SELECT_UNEMBEDDED =
    "SELECT n.id, n.title, substr(n.content, 1, ?1)\n"
    "             FROM kb_nodes n\n"
    "             LEFT JOIN kb_embeddings e ON e.node_id = n.id\n"
    "             WHERE e.id IS NULL\n"
    "             LIMIT ?2";
// A row that breaks a constraint is skipped without error; each node gets one chunk at index 0 and
// a random 32-hex-digit id.
constexpr const char* INSERT_EMBEDDING =
    "INSERT OR IGNORE INTO kb_embeddings\n"
    "                 (id, node_id, embedding, chunk_text, chunk_index, model, created_at)\n"
    "                 VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, 0, ?4, datetime('now'))";
constexpr const char* COUNT_UNEMBEDDED =
    "SELECT COUNT(*) FROM kb_nodes n\n"
    "             LEFT JOIN kb_embeddings e ON e.node_id = n.id\n"
    "             WHERE e.id IS NULL";

// The JSON number that prints as the shortest decimal reading back to f: that decimal has at
// most 9 digits, so the double nearest to it prints the same way.
nlohmann::ordered_json shortest(float f) {
  // JSON has no NaN or infinity, so those become null.
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  auto end = fmt::format_to_n(buf, sizeof(buf) - 1, "{}", f).out;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace

nlohmann::ordered_json ai_embed(const AiEmbedArgs& args) {
  std::vector<Vector> vectors = embed_texts(args.texts);
  auto list = nlohmann::ordered_json::array();
  for (const Vector& v : vectors) {
    auto row = nlohmann::ordered_json::array();
    for (float f : v) row.push_back(shortest(f));
    list.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["embeddings"] = std::move(list);
  return out;
}

BackfillReport embeddings_backfill(const EmbedBackfillArgs& args) {
  const std::uint64_t batch = args.limit ? std::min(*args.limit, MAX_BATCH) : DEFAULT_BATCH;
  struct Row {
    std::string id;
    std::string text;
  };
  std::vector<Row> rows = db::run_with_database([&](const db::DbGuard& db) {
    std::vector<Row> out;
    db::Statement st(db, SELECT_UNEMBEDDED);
    st.bind(1, CONTENT_PREFIX).bind(2, static_cast<std::int64_t>(batch));
    while (st.step()) {
      Row r{st.strict_text(0), st.strict_text(1)};
      // The embedded text, which is also stored as chunk_text, is the title, a newline, and up to
      // 1500 characters of content.
      r.text += '\n';
      r.text += st.strict_text(2);
      out.push_back(std::move(r));
    }
    return out;
  });
  // An empty batch returns zeros without counting, so remaining is 0 here even when a limit of 0
  // left nodes behind.
  if (rows.empty()) return {};

  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Row& r : rows) texts.push_back(r.text);
  const std::vector<Vector> vectors = embed_texts(texts);

  BackfillReport report;
  db::run_with_database([&](const db::DbGuard& db) {
    db::Transaction tx(db);
    // Only rows that have a vector are written; rows past the end of a shorter result stay
    // unembedded and show up in remaining.
    const size_t n = std::min(rows.size(), vectors.size());
    for (size_t i = 0; i < n; ++i) {
      const std::string blob = to_blob(vectors[i]);
      db::Statement st(db, INSERT_EMBEDDING);
      st.bind(1, rows[i].id);
      st.bind_blob(2, {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
      st.bind(3, rows[i].text).bind(4, MODEL_NAME);
      st.run();
    }
    tx.commit();
    // Counts every attempted insert, including any the database ignored.
    report.embedded = n;
  });
  report.remaining = db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db, COUNT_UNEMBEDDED);
    st.step();
    return static_cast<std::uint64_t>(st.strict_int(0));
  });
  log::info(TARGET_EMBEDDINGS, BACKFILL_LOG, report.embedded, report.remaining);
  return report;
}

}  // namespace orvu::search
