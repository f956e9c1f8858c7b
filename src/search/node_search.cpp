// similar_nodes and vector_search: read (or, for a search, borrow from the space's in-memory
// snapshot) the candidates' vectors packed in one array, then score and rank without the guard.
#include <algorithm>
#include <cmath>
#include <limits>

#include "db/statement.hpp"
#include "search/embedding.hpp"
#include "search/internal/cosine.hpp"
#include "search/internal/ranking.hpp"
#include "search/internal/vector_cache.hpp"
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
// The texts of one hit, read once it is known to be among the best; the vectors themselves come
// from the space's packed snapshot.
constexpr const char* SELECT_HIT =
    "SELECT title, content, node_type, document_id, ontology_node_id, source_section\n"
    "             FROM kb_nodes WHERE id = ?1 AND status = 'approved' AND org_id = ?2";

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
        auto blob = st.strict_blob(0);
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
      c.node.id = st.strict_text(0);
      c.node.title = st.strict_text(1);
      c.node.node_type = st.strict_text(2);
      c.node.document_id = st.strict_optional_text(3);
      auto blob = st.strict_blob(4);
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
  const CosineQuery q(query);

  // The vectors are scored without the guard; a write between the scoring and the reading of
  // the hits' texts scores afresh (twice at most, then the texts of that moment are answered).
  for (int attempt = 0;; ++attempt) {
    const std::shared_ptr<const SpaceVectors> vectors = db::run_with_database(
        [&](const db::DbGuard& db) { return space_vectors(db, args.org_id, query.size()); });
    const PackedVectors& packed = vectors->packed;
    std::vector<CosineParts> parts(packed.count());
    q.score(packed.values.data(), packed.count(), parts.data());

    struct Ranked {
      double score;
      std::size_t index;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const double d = std::sqrt(parts[i].norm2) * std::sqrt(q.norm2());
      if (d == 0) continue;
      const double score = parts[i].dot / d;
      // Only a positive score is a match; a score that is not a number (an infinite or NaN
      // component) is none either.
      if (!(score > 0)) continue;
      ranked.push_back({std::min(1.0, score), i});
    }
    // Highest first; equal scores keep the order the rows were read in.
    const auto before = [](const Ranked& a, const Ranked& b) {
      return a.score > b.score || (a.score == b.score && a.index < b.index);
    };
    const std::size_t kept =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), before);
    ranked.resize(kept);

    auto hits =
        db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::vector<VectorHit>> {
          if (attempt < 2 && vector_generation() != vectors->generation) return std::nullopt;
          std::vector<VectorHit> out;
          out.reserve(ranked.size());
          db::Statement st(db, SELECT_HIT);
          for (const Ranked& r : ranked) {
            st.reset();
            st.bind(1, vectors->ids[r.index]).bind(2, args.org_id);
            if (!st.step()) continue;
            VectorHit h;
            h.id = vectors->ids[r.index];
            h.title = st.strict_text(0);
            h.content = st.strict_text(1);
            h.node_type = st.strict_text(2);
            h.document_id = st.strict_optional_text(3);
            h.ontology_node_id = st.strict_optional_text(4);
            h.source_section = st.strict_optional_text(5);
            h.score = r.score;
            out.push_back(std::move(h));
          }
          return out;
        });
    if (hits) return std::move(*hits);
  }
}

}  // namespace orvu::search
