// workspace_search: a word list from the full-text index and a meaning list from the chunk
// vectors, fused by reciprocal rank, one page fetched with its text.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "search/embedding.hpp"
#include "search/internal/cosine.hpp"
#include "search/internal/ranking.hpp"
#include "search/texts.hpp"
#include "search/workspace_commands.hpp"

namespace orvu::search {

namespace {

constexpr std::uint64_t DEFAULT_LIMIT = 10;
// The requested limit is clamped to 1..50.
constexpr std::uint64_t MAX_LIMIT = 50;
// Each list fetches at least 50 candidates even for a small page, so fusion ranks from a wider
// field.
constexpr std::uint64_t MIN_POOL = 50;
constexpr size_t MAX_TERMS = 8;
// Chunks with a cosine similarity below this are left out of the meaning list.
constexpr double MIN_MEANING = 0.3;
// The 0-based rank i contributes 1/(i+61). First place adds 1/61 ≈ 0.0164, and tenth place adds
// 1/70 ≈ 0.0143.
constexpr double RRF_K = 60;
// Length, in code points, of the excerpt for chunks that have no word snippet.
constexpr size_t EXCERPT_CHARS = 240;

// FTS5 snippet of column 1, with empty highlight markers, " ... " between fragments and at most 24
// tokens. Rows come best first by FTS5 rank, so the row order is the word rank used in fusion.
constexpr const char* FTS_SEARCH =
    "SELECT c.id, c.path, c.heading, snippet(workspace_chunks_fts, 1, '', '', ' ... ', 24)\n"
    "             FROM workspace_chunks_fts JOIN workspace_chunks c ON c.rowid = "
    "workspace_chunks_fts.rowid\n"
    "             WHERE workspace_chunks_fts MATCH ?1 AND c.org_id = ?2 ORDER BY rank LIMIT ?3";
constexpr const char* SELECT_VECTORS =
    "SELECT id, embedding FROM workspace_chunks WHERE org_id = ?1 AND embedding IS NOT NULL";
// `{}` is filled with one `?` per chunk id on the page.
constexpr const char* SELECT_PAGE =
    "SELECT id, path, heading, text FROM workspace_chunks WHERE id IN ({})";

struct WordHit {
  std::string id, path, heading, snippet;
};

// score is the sum of the contributions from both lists; the two flags choose the text in
// reason_for.
struct FusedChunk {
  std::string id;
  double score = 0;
  bool by_words = false;
  bool by_meaning = false;
};

std::vector<WordHit> fts_search_chunks(const std::string& expression, const std::string& org_id,
                                       std::uint64_t pool) {
  return db::run_with_database([&](const db::DbGuard& db) {
    std::vector<WordHit> out;
    db::Statement st(db, FTS_SEARCH);
    st.bind(1, expression).bind(2, org_id);
    // The bind takes a signed integer, and pool can be the full uint64 maximum when the offset is
    // huge, so it is clamped to the int64 maximum.
    st.bind(3, static_cast<std::int64_t>(
                   std::min<std::uint64_t>(pool, std::numeric_limits<std::int64_t>::max())));
    while (st.step())
      out.push_back({st.strict_text(0), st.strict_text(1), st.strict_text(2), st.strict_text(3)});
    return out;
  });
}

// A failed word search counts as no word hits.
std::vector<WordHit> word_search(const std::string& expression, const std::string& org_id,
                                 std::uint64_t pool) {
  // A failing query gives an empty list, so the OR retry and the meaning list still run.
  try {
    return fts_search_chunks(expression, org_id, pool);
  } catch (const AppError&) {
    return {};
  }
}

std::string join(const std::vector<std::string>& terms, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += sep;
    out += terms[i];
  }
  return out;
}

struct MeaningHit {
  std::string id;
  double score;
};

std::vector<MeaningHit> meaning_search(const std::string& query, const std::string& org_id,
                                       std::uint64_t pool) {
  std::vector<float> q;
  try {
    // The query is embedded alone; an empty reply means no meaning list.
    std::vector<Vector> vectors = embed_texts({query});
    if (vectors.empty()) return {};
    q = std::move(vectors.back());
  } catch (const AppError&) {
    return {};  // no model: words alone decide
  }
  std::vector<std::string> ids;
  PackedVectors packed{q.size(), {}};
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db, SELECT_VECTORS);
    st.bind(1, org_id);
    while (st.step()) {
      std::string id = st.strict_text(0);
      // An id is kept only when append accepts its blob, so ids[i] and packed row i stay paired.
      // With an empty query vector nothing is appended, so nothing is scored.
      if (!q.empty() && packed.append(st.strict_blob(1))) ids.push_back(std::move(id));
    }
  });
  const CosineQuery cq(q);
  std::vector<CosineParts> parts(packed.count());
  // One call fills each row's dot product with the query and its squared norm.
  cq.score(packed.values.data(), packed.count(), parts.data());
  std::vector<MeaningHit> hits;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Rows or queries of zero length are skipped, which avoids dividing by zero.
    if (parts[i].norm2 == 0 || cq.norm2() == 0) continue;
    // Cosine similarity. For example, dot 0.6 with both squared norms 1 gives 0.6, which is kept;
    // a score of 0.25 is dropped.
    const double score = parts[i].dot / (std::sqrt(parts[i].norm2) * std::sqrt(cq.norm2()));
    if (score >= MIN_MEANING) hits.push_back({std::move(ids[i]), score});
  }
  sort_by_score(hits, [](const MeaningHit& h) { return h.score; });
  // The list is sorted best first, then cut to pool, so its length matches what the word list may
  // return.
  if (hits.size() > pool) hits.resize(pool);
  return hits;
}

// The count is in code points, because U8_FWD_1 steps over whole UTF-8 sequences, so the cut never
// splits one. For example, "héllo" with count 2 gives "hé", which is 3 bytes.
std::string first_chars(std::string_view text, size_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (size_t k = 0; k < count && i < n; ++k) U8_FWD_1(s, i, n);
  return std::string(text.substr(0, static_cast<size_t>(i)));
}

// Fused entries come only from the two lists, so a chunk that was not found by words was found by
// meaning, and the last return covers that case.
std::string reason_for(const FusedChunk& c, const std::string& heading) {
  const std::string place = heading.empty() ? std::string(THIS_NOTE) : "\"" + heading + "\"";
  if (c.by_words && c.by_meaning) return fmt::format(BOTH_MATCH, place);
  if (c.by_words) return fmt::format(WORDS_MATCH, place);
  return fmt::format(MEANING_MATCH, place);
}

}  // namespace

std::vector<std::string> fts_match_terms(std::string_view query) {
  std::vector<std::string> terms;
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto n = static_cast<int32_t>(query.size());
  int32_t i = 0;
  size_t pieces = 0;
  std::string piece;
  // A piece counts toward the eight even if it holds only quotes and yields no term. In `"" a`,
  // the `""` uses up one slot.
  auto end_piece = [&] {
    if (piece.empty()) return;
    ++pieces;
    std::string cleaned;
    for (char c : piece)
      if (c != '"') cleaned.push_back(c);
    // Each piece becomes a quoted prefix phrase, so "to do" gives `"to"*` and `"do"*`. The quotes
    // are removed so that no piece can close its phrase early.
    if (!cleaned.empty()) terms.push_back("\"" + cleaned + "\"*");
    piece.clear();
  };
  // Reading stops once eight pieces are counted, so a nine-word query gives terms for its first
  // eight words.
  while (i < n && pieces < MAX_TERMS) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An invalid byte gives c < 0, which is not whitespace, so the bytes stay in the current
    // piece.
    if (c >= 0 && u_isUWhiteSpace(c))
      end_piece();
    else
      piece.append(query.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
  }
  // The final piece counts only if fewer than eight were already taken.
  if (pieces < MAX_TERMS) end_piece();
  return terms;
}

std::vector<WorkspaceHit> workspace_search(const WorkspaceSearchArgs& args) {
  std::uint64_t limit = args.limit.value_or(DEFAULT_LIMIT);
  limit = std::clamp<std::uint64_t>(limit, 1, MAX_LIMIT);
  const std::uint64_t offset = args.offset.value_or(0);
  // The sum stops at the uint64 maximum instead of wrapping. Limit 10 with offset 100 gives wanted
  // 110 and pool 110; offset 0 gives pool 50.
  const std::uint64_t wanted = offset > std::numeric_limits<std::uint64_t>::max() - limit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit + offset;
  const std::uint64_t pool = std::max(MIN_POOL, wanted);

  std::vector<WordHit> words;
  const std::vector<std::string> terms = fts_match_terms(args.query);
  if (!terms.empty()) {
    // Terms separated by spaces must all match. If that finds nothing and there are two or more
    // terms, the search is retried with OR, so any one term can match.
    words = word_search(join(terms, " "), args.org_id, pool);
    if (words.empty() && terms.size() >= 2)
      words = word_search(join(terms, " OR "), args.org_id, pool);
  }
  const std::vector<MeaningHit> meanings = meaning_search(args.query, args.org_id, pool);

  std::unordered_map<std::string, FusedChunk> fused;
  // The first time an id is seen, it gets a zero-score entry carrying that id.
  auto entry = [&](const std::string& id) -> FusedChunk& {
    auto [it, fresh] = fused.try_emplace(id);
    if (fresh) it->second.id = id;
    return it->second;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    FusedChunk& f = entry(words[i].id);
    // A chunk first in the word list and third in the meaning list scores 1/61 + 1/63.
    f.score += 1.0 / (static_cast<double>(i) + RRF_K + 1);
    f.by_words = true;
  }
  for (size_t j = 0; j < meanings.size(); ++j) {
    FusedChunk& f = entry(meanings[j].id);
    f.score += 1.0 / (static_cast<double>(j) + RRF_K + 1);
    f.by_meaning = true;
  }
  std::vector<FusedChunk> ranked;
  ranked.reserve(fused.size());
  for (auto& [_, f] : fused) ranked.push_back(std::move(f));
  std::sort(ranked.begin(), ranked.end(), [](const FusedChunk& a, const FusedChunk& b) {
    // Ties are broken by id, so the same results page the same way on every call.
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  // This also returns when there are no hits at all, so SELECT_PAGE never gets an empty IN list.
  // Because offset < ranked.size() past this point, offset + limit cannot overflow.
  if (offset >= ranked.size()) return {};
  std::vector<FusedChunk> page(ranked.begin() + static_cast<std::ptrdiff_t>(offset),
                               ranked.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                    ranked.size(), offset + limit)));

  std::unordered_map<std::string, std::string> snippets;
  // A word snippet is preferred as the excerpt; try_emplace keeps the first one for each id.
  for (const WordHit& w : words) snippets.try_emplace(w.id, w.snippet);
  struct Row {
    std::string path, heading, text;
  };
  std::unordered_map<std::string, Row> rows = db::run_with_database([&](const db::DbGuard& db) {
    std::string marks;
    // For example, three ids give "?,?,?".
    for (size_t i = 0; i < page.size(); ++i) marks += i == 0 ? "?" : ",?";
    db::Statement st(db, fmt::format(SELECT_PAGE, marks));
    for (size_t i = 0; i < page.size(); ++i) st.bind(static_cast<int>(i + 1), page[i].id);
    std::unordered_map<std::string, Row> out;
    while (st.step())
      out[st.strict_text(0)] = {st.strict_text(1), st.strict_text(2), st.strict_text(3)};
    return out;
  });

  std::vector<WorkspaceHit> hits;
  for (const FusedChunk& f : page) {
    auto it = rows.find(f.id);
    if (it == rows.end()) continue;  // removed since the searches
    const Row& r = it->second;
    auto snip = snippets.find(f.id);
    // Hits keep the page's fused order. The excerpt is the FTS snippet when the chunk was found by
    // words, and otherwise its first 240 code points.
    hits.push_back({r.path, r.heading,
                    snip != snippets.end() ? snip->second : first_chars(r.text, EXCERPT_CHARS),
                    reason_for(f, r.heading), f.score});
  }
  return hits;
}

}  // namespace orvu::search
