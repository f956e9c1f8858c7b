// kb_duplicates and kb_merge_plan: which documents of a space hold the same file, and what
// merging two of them would move or lose.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <sqlite3.h>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "search/duplicate_commands.hpp"
#include "search/texts.hpp"

namespace orvu::search {

namespace {

// Hashes held by more than one document of the organisation, with NULL and empty hashes left out,
// ordered by each group's earliest creation time so the oldest group comes first.
constexpr const char* SELECT_DUPLICATE_HASHES =
    "SELECT file_hash FROM kb_documents WHERE org_id = ?1 AND file_hash IS NOT NULL AND "
    "file_hash != '' GROUP BY file_hash HAVING count(*) > 1 ORDER BY min(created_at)";
// Members come in creation order, so the first document of each group is its oldest.
constexpr const char* SELECT_MEMBERS =
    "SELECT id FROM kb_documents WHERE org_id = ?1 AND file_hash = ?2 ORDER BY created_at";
// Besides the document's own columns: the number of its nodes, of investigation links whose entity
// is one of those nodes, and of reviews on those nodes.
constexpr const char* SELECT_MEMBER =
    "SELECT d.id, d.original_name, d.created_at, d.equipment_key,\n"
    "  (SELECT count(*) FROM kb_nodes n WHERE n.document_id = d.id),\n"
    "  (SELECT count(*) FROM investigation_links il WHERE il.entity_type = 'kb_node'\n"
    "     AND il.entity_id IN (SELECT id FROM kb_nodes WHERE document_id = d.id)),\n"
    "  (SELECT count(*) FROM kb_reviews r\n"
    "     WHERE r.node_id IN (SELECT id FROM kb_nodes WHERE document_id = d.id))\n"
    "FROM kb_documents d WHERE d.id = ?1";

// Empty hashes are never "the same file": an unhashed document matches nothing.
constexpr const char* SAME_FILE =
    "SELECT count(*) FROM kb_documents a JOIN kb_documents b ON a.file_hash = b.file_hash AND "
    "a.file_hash IS NOT NULL AND a.file_hash != '' WHERE a.id = ?1 AND b.id = ?2 AND "
    "a.org_id = ?3 AND b.org_id = ?3";
constexpr const char* SELECT_NODE_PAGES =
    "SELECT id, title, source_page_start, source_page_end FROM kb_nodes WHERE document_id = ?1";
// One row per investigation link, so a node linked from two cases counts twice.
constexpr const char* SELECT_CASE_REFS =
    "SELECT il.entity_id FROM investigation_links il JOIN kb_nodes n ON n.id = il.entity_id "
    "WHERE il.entity_type = 'kb_node' AND n.document_id = ?1";
// Comparing the two tests keeps only links with exactly one end among the dropped document's
// nodes; links inside that document, or wholly outside it, are not returned.
constexpr const char* SELECT_LINKS =
    "SELECT l.source_node_id, l.target_node_id FROM kb_links l JOIN kb_nodes s ON s.id = "
    "l.source_node_id JOIN kb_nodes t ON t.id = l.target_node_id WHERE (s.document_id = ?1) != "
    "(t.document_id = ?1)";
constexpr const char* SELECT_REVIEWS =
    "SELECT r.node_id FROM kb_reviews r JOIN kb_nodes n ON n.id = r.node_id WHERE n.document_id = "
    "?1";
constexpr const char* SELECT_TEACHING =
    "SELECT t.node_id FROM teaching_events t JOIN kb_nodes n ON n.id = t.node_id WHERE "
    "n.document_id = ?1";

// A pair needs title overlap plus page adjustment of at least this. Titles sharing 1 of 3 distinct
// words score 0.33: overlapping pages lift that to 0.63, which passes, while pages apart drop it
// to 0.13, and with no pages it stays 0.33; both of those fail.
constexpr double PAIR_THRESHOLD = 0.4;
constexpr double PAGES_OVERLAP_BONUS = 0.3;
constexpr double PAGES_APART_PENALTY = 0.2;
constexpr size_t MAX_UNMATCHED = 20;

// Letters by Unicode's Alphabetic property plus every number category, so numerals of any script
// join a word.
bool is_alphanumeric(UChar32 c) {
  return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Each row's first column as text; rows that cannot be read so are left out.
template <class Visit>
void each_text_row(const db::DbGuard& db, const char* sql, const std::string& drop, Visit visit) {
  // Binds only ?1, so each query given here takes the document id alone; a NULL in any column
  // skips the row, and a one-column query gets an empty second argument.
  db::Statement st(db, sql);
  st.bind(1, drop);
  while (st.step()) {
    bool readable = true;
    for (int i = 0; i < st.column_count(); ++i)
      readable = readable && st.column_type(i) == db::ColumnType::Text;
    if (!readable) continue;
    if (st.column_count() == 1)
      visit(st.column_text(0), std::string());
    else
      visit(st.column_text(0), st.column_text(1));
  }
}

}  // namespace

std::vector<DuplicateGroup> find_duplicate_documents(const db::DbGuard& db,
                                                     const std::string& org_id) {
  std::vector<std::string> hashes;
  {
    db::Statement st(db, SELECT_DUPLICATE_HASHES);
    st.bind(1, org_id);
    while (st.step()) hashes.push_back(st.strict_text(0));
  }
  std::vector<DuplicateGroup> groups;
  for (const std::string& hash : hashes) {
    DuplicateGroup g;
    g.file_hash = hash;
    std::vector<std::string> ids;
    {
      db::Statement st(db, SELECT_MEMBERS);
      st.bind(1, org_id).bind(2, hash);
      while (st.step()) ids.push_back(st.strict_text(0));
    }
    for (const std::string& id : ids) {
      db::Statement st(db, SELECT_MEMBER);
      st.bind(1, id);
      // A member id read a moment earlier that now yields no row fails the whole call as a
      // not-found database error.
      if (!st.step())
        throw AppError::database(
            SqliteError{SQLITE_NOTFOUND, SQLITE_NOTFOUND, std::string(NO_ROWS)});
      g.docs.push_back({st.strict_text(0), st.strict_text(1), st.strict_text(2),
                        st.strict_optional_text(3), st.strict_int(4), st.strict_int(5),
                        st.strict_int(6)});
    }
    // The group is named after its oldest member.
    if (!g.docs.empty()) g.name = g.docs.front().original_name;
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<DuplicateGroup> kb_duplicates(const OrgArgs& args) {
  return db::run_with_database(
      [&](const db::DbGuard& db) { return find_duplicate_documents(db, args.org_id); });
}

std::vector<NodePages> document_node_pages(const db::DbGuard& db, const std::string& document_id) {
  std::vector<NodePages> out;
  db::Statement st(db, SELECT_NODE_PAGES);
  st.bind(1, document_id);
  while (st.step())
    out.push_back({st.strict_text(0), st.strict_text(1), st.strict_optional_int(2),
                   st.strict_optional_int(3)});
  return out;
}

// Lowercases with the root locale, splits at every character that is neither letter nor number,
// and keeps words longer than two UTF-8 bytes, sorted and without repeats as the set operations
// below need. "Seal P-12 kit" gives kit and seal. Because length counts bytes, a two-letter word
// with a non-ASCII letter is kept.
std::vector<std::string> title_word_set(std::string_view title) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
  s.toLower(icu::Locale::getRoot());
  std::set<std::string> words;
  icu::UnicodeString word;
  auto flush = [&] {
    std::string utf8;
    word.toUTF8String(utf8);
    if (utf8.size() > 2) words.insert(std::move(utf8));
    word.remove();
  };
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (is_alphanumeric(c))
      word.append(c);
    else if (!word.isEmpty())
      flush();
  }
  if (!word.isEmpty()) flush();
  return {words.begin(), words.end()};
}

std::optional<std::string> best_node_match(const NodePages& dropped,
                                           const std::vector<NodePages>& kept) {
  if (kept.empty()) return std::nullopt;
  const std::vector<std::string> a = title_word_set(dropped.title);
  const NodePages* best = nullptr;
  double best_score = 0;
  for (const NodePages& k : kept) {
    const std::vector<std::string> b = title_word_set(k.title);
    std::vector<std::string> both, either;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(either));
    double score = either.empty()
                       ? 0.0
                       : static_cast<double>(both.size()) / static_cast<double>(either.size());
    // Pages count only when all four bounds are known; the test is inclusive, so dropped pages 5
    // to 7 overlap kept pages 7 to 9 but not 8 to 9.
    if (k.page_start && k.page_end && dropped.page_start && dropped.page_end) {
      if (*k.page_start <= *dropped.page_end && *dropped.page_start <= *k.page_end)
        score += PAGES_OVERLAP_BONUS;
      else
        score -= PAGES_APART_PENALTY;
    }
    // The first kept node is taken even with a negative score, so best is set whenever kept is
    // non-empty; a later node replaces it only with a strictly higher score, so ties go to the
    // earlier node.
    if (best == nullptr || score > best_score) {
      best = &k;
      best_score = score;
    }
  }
  if (best_score >= PAIR_THRESHOLD) return best->id;
  return std::nullopt;
}

// Only reads. It checks the two ids and pairs each dropped node with at most one kept node. It
// then counts which case references, links, reviews and teaching events would follow a pair and
// which would be lost.
MergePlan compute_merge_plan(const db::DbGuard& db, const MergeArgs& args, Pairing* pairing_out) {
  if (args.keep == args.drop) throw AppError::other(std::string(PICK_TWO));
  {
    db::Statement st(db, SAME_FILE);
    st.bind(1, args.keep).bind(2, args.drop).bind(3, args.org_id);
    // The count is zero when either document is missing or belongs to another organisation, or
    // when the two hashes differ or are empty.
    if (!st.step() || st.strict_int(0) == 0) throw AppError::other(std::string(NOT_SAME_FILE));
  }
  const std::vector<NodePages> kept = document_node_pages(db, args.keep);
  const std::vector<NodePages> dropped = document_node_pages(db, args.drop);

  MergePlan plan;
  plan.keep = args.keep;
  plan.drop = args.drop;
  Pairing pairing;
  // Holds pointers into pairing's elements; pairing is complete before the first pointer is taken
  // and never grows afterwards.
  std::unordered_map<std::string, const std::optional<std::string>*> pair_of;
  std::map<std::string, std::string> titles;
  for (const NodePages& d : dropped) pairing.emplace_back(d.id, best_node_match(d, kept));
  // pairing was built from dropped in order, so index i names the same node in both.
  for (size_t i = 0; i < pairing.size(); ++i) {
    pair_of[pairing[i].first] = &pairing[i].second;
    titles[dropped[i].id] = dropped[i].title;
  }
  plan.nodes_removed = static_cast<std::int64_t>(dropped.size());
  for (const auto& [id, pair] : pairing) plan.nodes_matched += pair ? 1 : 0;

  std::set<std::string> unmatched;
  auto paired = [&](const std::string& id) {
    auto it = pair_of.find(id);
    return it != pair_of.end() && it->second->has_value();
  };
  each_text_row(db, SELECT_CASE_REFS, args.drop, [&](const std::string& id, const std::string&) {
    if (paired(id)) {
      ++plan.case_refs_repointed;
    } else {
      ++plan.case_refs_dropped;
      unmatched.insert(id);
    }
  });
  each_text_row(db, SELECT_LINKS, args.drop, [&](const std::string& s, const std::string& t) {
    // Exactly one end is a dropped node. When the source is not in pair_of, the target is that
    // end, so a link from kept node K to dropped node D is judged by D.
    const std::string& end = pair_of.count(s) ? s : t;
    if (paired(end)) {
      ++plan.links_repointed;
    } else {
      ++plan.links_dropped;
      unmatched.insert(end);
    }
  });
  each_text_row(db, SELECT_REVIEWS, args.drop, [&](const std::string& id, const std::string&) {
    if (paired(id)) {
      ++plan.reviews_repointed;
    } else {
      ++plan.reviews_dropped;
      unmatched.insert(id);
    }
  });
  // Teaching events never add titles to unmatched; only case references, links and reviews do.
  each_text_row(db, SELECT_TEACHING, args.drop, [&](const std::string& id, const std::string&) {
    if (paired(id))
      ++plan.teaching_repointed;
    else
      ++plan.teaching_cleared;
  });
  // Every collected id is a node of the dropped document, so titles has it. The titles are sorted
  // bytewise and only the first 20 are kept; two nodes with one title show it twice.
  for (const std::string& id : unmatched) plan.unmatched.push_back(titles[id]);
  std::sort(plan.unmatched.begin(), plan.unmatched.end());
  if (plan.unmatched.size() > MAX_UNMATCHED) plan.unmatched.resize(MAX_UNMATCHED);
  if (pairing_out != nullptr) *pairing_out = std::move(pairing);
  return plan;
}

MergePlan kb_merge_plan(const MergeArgs& args) {
  return db::run_with_database([&](const db::DbGuard& db) { return compute_merge_plan(db, args); });
}

}  // namespace orvu::search
