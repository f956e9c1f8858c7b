// merge_kb_nodes: one transaction that repoints everything naming the duplicate to the
// canonical node, folds the duplicate's names into the canonical aliases and archives it.
#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "db/statement.hpp"
#include "search/node_commands.hpp"
#include "search/texts.hpp"

namespace orvu::search {

namespace {

constexpr const char* SELECT_CANONICAL =
    "SELECT title, aliases FROM kb_nodes WHERE id = ?1 AND status != 'archived'";
constexpr const char* SELECT_DUPLICATE =
    "SELECT title, aliases, verified_by_user FROM kb_nodes "
    "WHERE id = ?1 AND status != 'archived' AND merged_into IS NULL";

// ?1 canonical, ?2 duplicate, in this order.
constexpr const char* MERGE_STEPS[] = {
    "UPDATE OR IGNORE kb_links SET source_node_id = ?1 WHERE source_node_id = ?2",
    "UPDATE OR IGNORE kb_links SET target_node_id = ?1 WHERE target_node_id = ?2",
    // The links that collided stay on the duplicate; they go.
    "DELETE FROM kb_links WHERE source_node_id = ?2 OR target_node_id = ?2",
    // Only the self-links this merge made (a link between the two nodes); other self-links in
    // the table are not this merge's business.
    "DELETE FROM kb_links WHERE source_node_id = ?1 AND target_node_id = ?1",
    "DELETE FROM kb_embeddings WHERE node_id = ?2",
    // Case links: copied where the case does not already link the canonical node, then
    // removed, so no case keeps a link to the archived duplicate.
    "INSERT OR IGNORE INTO investigation_links (investigation_id, entity_type, entity_id, "
    "link_role) SELECT investigation_id, entity_type, ?1, link_role FROM investigation_links "
    "WHERE entity_type = 'kb_node' AND entity_id = ?2",
    "DELETE FROM investigation_links WHERE entity_type = 'kb_node' AND entity_id = ?2",
    "UPDATE kb_nodes SET parent_id = ?1 WHERE parent_id = ?2",
    "UPDATE kb_nodes SET supersedes_id = ?1 WHERE supersedes_id = ?2",
};
constexpr const char* STORE_ALIASES =
    "UPDATE kb_nodes SET aliases = ?1, updated_at = datetime('now') WHERE id = ?2";
constexpr const char* ARCHIVE_DUPLICATE =
    "UPDATE kb_nodes SET status = 'archived', merged_into = ?1, updated_at = datetime('now') "
    "WHERE id = ?2";

// The text as a JSON array of strings; none when it is anything else.
std::optional<std::vector<std::string>> string_list(std::string_view text) {
  try {
    nlohmann::json v =
        nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (static_cast<std::size_t>(depth) > json::MAX_NESTING)
            throw std::runtime_error("nested too deeply");
          return true;
        });
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

}  // namespace

std::string merged_aliases(std::string_view canonical_title, std::string_view canonical_aliases,
                           std::string_view duplicate_title, std::string_view duplicate_aliases) {
  std::vector<std::string> list =
      string_list(canonical_aliases).value_or(std::vector<std::string>{});
  std::vector<std::string> candidates{std::string(duplicate_title)};
  if (auto more = string_list(duplicate_aliases))
    candidates.insert(candidates.end(), more->begin(), more->end());
  for (const std::string& candidate : candidates) {
    std::string_view c = core::trim_unicode_space(candidate);
    if (c.empty() || equal_ignoring_ascii_case(c, canonical_title)) continue;
    bool known = false;
    for (const std::string& entry : list) known = known || equal_ignoring_ascii_case(c, entry);
    if (!known) list.emplace_back(c);
  }
  try {
    return nlohmann::json(list).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";  // a name that is not valid UTF-8 cannot be written as JSON
  }
}

MergeNodesResult merge_kb_nodes(const MergeNodesArgs& args) {
  if (args.canonical_id == args.duplicate_id) return {false, std::string(SAME_NODE)};
  return db::run_with_database([&](const db::DbGuard& db) -> MergeNodesResult {
    db::Transaction tx(db);
    std::optional<std::pair<std::string, std::string>> canonical;
    {
      db::Statement st(db, SELECT_CANONICAL);
      st.bind(1, args.canonical_id);
      if (st.step()) canonical.emplace(st.strict_text(0), st.strict_text(1));
    }
    struct Duplicate {
      std::string title, aliases;
      std::int64_t verified = 0;
    };
    std::optional<Duplicate> duplicate;
    {
      db::Statement st(db, SELECT_DUPLICATE);
      st.bind(1, args.duplicate_id);
      if (st.step()) duplicate = Duplicate{st.strict_text(0), st.strict_text(1), st.strict_int(2)};
    }
    if (!canonical) return {false, std::string(CANONICAL_MISSING)};
    if (!duplicate) return {false, std::string(DUPLICATE_MISSING)};
    if (duplicate->verified != 0) return {false, std::string(DUPLICATE_VERIFIED)};

    for (const char* sql : MERGE_STEPS) {
      db::Statement st(db, sql);
      st.bind(1, args.canonical_id);
      if (st.parameter_count() >= 2) st.bind(2, args.duplicate_id);
      st.run();
    }
    {
      db::Statement st(db, STORE_ALIASES);
      st.bind(1, merged_aliases(canonical->first, canonical->second, duplicate->title,
                                duplicate->aliases));
      st.bind(2, args.canonical_id);
      st.run();
    }
    {
      db::Statement st(db, ARCHIVE_DUPLICATE);
      st.bind(1, args.canonical_id).bind(2, args.duplicate_id);
      st.run();
    }
    tx.commit();
    return {true, std::nullopt};
  });
}

}  // namespace orvu::search
