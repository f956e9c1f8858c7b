// similar_nodes and vector_search: read the candidates under the guard, pack their vectors into
// one array, then score and rank without it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "db/statement.hpp"
#include "search/embedding.hpp"
#include "search/internal/columns.hpp"
#include "search/internal/cosine.hpp"
#include "search/internal/ranking.hpp"
#include "search/node_commands.hpp"

namespace orvu::search {

namespace {

constexpr std::uint64_t SIMILAR_DEFAULT_LIMIT = 8;
constexpr std::uint64_t SIMILAR_MAX_LIMIT = 32;
constexpr double SIMILAR_DEFAULT_MIN = 0.5;
constexpr std::uint64_t SEARCH_DEFAULT_LIMIT = 20;

constexpr const char* SELECT_NODE_EMBEDDING =
    "SELECT embedding FROM kb_embeddings WHERE node_id = ?1";
constexpr const char* SELECT_SIMILAR_CANDIDATES =
    "SELECT n.id, n.title, n.node_type, n.document_id, e.embedding\n"
    "             FROM kb_embeddings e\n"
    "             JOIN kb_nodes n ON n.id = e.node_id\n"
    "             WHERE n.id != ?1 AND n.status != 'archived' AND n.merged_into IS NULL";
constexpr const char* SELECT_SEARCH_CANDIDATES =
    "SELECT\n"
    "                kb_nodes.id,\n"
    "                kb_nodes.title,\n"
    "                kb_nodes.content,\n"
    "                kb_nodes.node_type,\n"
    "                kb_nodes.document_id,\n"
    "                kb_nodes.ontology_node_id,\n"
    "                kb_nodes.source_section,\n"
    "                kb_embeddings.embedding\n"
    "             FROM kb_embeddings\n"
    "             JOIN kb_nodes ON kb_embeddings.node_id = kb_nodes.id\n"
    "             WHERE kb_nodes.status = 'approved' AND kb_nodes.org_id = ?1";

constexpr std::size_t NOT_PACKED = std::numeric_limits<std::size_t>::max();

// A double outside the float range becomes an infinity rather than undefined behaviour.
float to_float(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

std::vector<SimilarNode> similar_nodes(const SimilarNodesArgs& args) {
  const std::uint64_t limit =
      args.limit ? std::min(*args.limit, SIMILAR_MAX_LIMIT) : SIMILAR_DEFAULT_LIMIT;
  const double min_score = args.min_score.value_or(SIMILAR_DEFAULT_MIN);

  std::optional<std::vector<float>> query =
      db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::vector<float>> {
        db::Statement st(db, SELECT_NODE_EMBEDDING);
        st.bind(1, args.node_id);
        if (!st.step()) return std::nullopt;
        auto blob = columns::blob(st, 0);
        std::vector<float> q;
        if (!append_blob_floats(blob.data(), blob.size(), q)) return std::nullopt;
        return q;
      });
  if (!query) return {};

  struct Candidate {
    SimilarNode node;
    std::size_t packed = NOT_PACKED;  // else the vector's index in `packed`
  };
  std::vector<Candidate> candidates;
  PackedVectors packed{query->size(), {}};
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db, SELECT_SIMILAR_CANDIDATES);
    st.bind(1, args.node_id);
    while (st.step()) {
      Candidate c;
      c.node.id = columns::text(st, 0);
      c.node.title = columns::text(st, 1);
      c.node.node_type = columns::text(st, 2);
      c.node.document_id = columns::optional_text(st, 3);
      auto blob = columns::blob(st, 4);
      if (blob.size() % sizeof(float) != 0) continue;
      // Another length scores 0; only same-length vectors are scored.
      if (!query->empty() && packed.append(blob)) c.packed = packed.count() - 1;
      candidates.push_back(std::move(c));
    }
  });

  const CosineQuery q(*query);
  std::vector<CosineParts> parts(packed.count());
  q.score(packed.values.data(), packed.count(), parts.data());
  std::vector<SimilarNode> kept;
  for (Candidate& c : candidates) {
    double score = 0;
    if (c.packed != NOT_PACKED) {
      const CosineParts& p = parts[c.packed];
      const double d = std::sqrt(p.norm2) * std::sqrt(q.norm2());
      score = d == 0 ? 0 : p.dot / d;
    }
    if (min_score > score) continue;  // a score that is not a number is kept
    c.node.score = score;
    kept.push_back(std::move(c.node));
  }
  sort_by_score(kept, [](const SimilarNode& n) { return n.score; });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

std::vector<VectorHit> vector_search(const VectorSearchArgs& args) {
  const std::uint64_t limit = args.limit.value_or(SEARCH_DEFAULT_LIMIT);
  if (args.query_embedding.empty()) return {};
  std::vector<float> query;
  query.reserve(args.query_embedding.size());
  for (double d : args.query_embedding) query.push_back(to_float(d));

  std::vector<VectorHit> rows;
  PackedVectors packed{query.size(), {}};
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db, SELECT_SEARCH_CANDIDATES);
    st.bind(1, args.org_id);
    while (st.step()) {
      VectorHit h;
      h.id = columns::text(st, 0);
      h.title = columns::text(st, 1);
      h.content = columns::text(st, 2);
      h.node_type = columns::text(st, 3);
      h.document_id = columns::optional_text(st, 4);
      h.ontology_node_id = columns::optional_text(st, 5);
      h.source_section = columns::optional_text(st, 6);
      // A blob of another length (or not a whole number of floats) never matches.
      if (!packed.append(columns::blob(st, 7))) continue;
      rows.push_back(std::move(h));
    }
  });

  const CosineQuery q(query);
  std::vector<CosineParts> parts(packed.count());
  q.score(packed.values.data(), packed.count(), parts.data());
  std::vector<VectorHit> hits;
  for (size_t i = 0; i < rows.size(); ++i) {
    const double d = std::sqrt(parts[i].norm2) * std::sqrt(q.norm2());
    if (d == 0) continue;
    const double score = parts[i].dot / d;
    // Only a positive score is a match; a score that is not a number (an infinite or NaN
    // component) is none either.
    if (!(score > 0)) continue;
    rows[i].score = std::min(1.0, score);
    hits.push_back(std::move(rows[i]));
  }
  sort_by_score(hits, [](const VectorHit& h) { return h.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace orvu::search
