/*
 * Gathers the rows that belong to one machine in a source space into ten temporary id tables, the
 * share sets, clears references that would cross spaces once they move, optionally folds them into
 * duplicates the target already holds, then notes each one in sync_moves and re-homes it by
 * setting org_id. The calls run in a fixed order: create_share_temp_tables empties the sets,
 * collect_share_set fills them, and move_share_set reads them. move_records_between_spaces drives
 * that sequence for one machine key, empties the sets again, then recurses into the machine's
 * sub-machines with a visited set shared across the recursion.
 */
#include "syncimport/machine_moves.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncimport/context.hpp"
#include "syncimport/decision.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/internal/versions_seam.hpp"
#include "syncimport/paragraphs.hpp"
#include "versions/trash.hpp"

namespace orvu::syncimport {

namespace {

using db::query_bool;
using db::query_text;
using db::run;

// Pairs a real table with the temp table that holds the ids of its rows to move.
struct ShareSet {
  std::string_view table;
  std::string_view set;
};
// The fixed order of every loop over the share sets.
constexpr std::array<ShareSet, 10> SHARE_SETS{{
    {"equipment_registry", "share_registry"},
    {"spine_slots", "share_slots"},
    {"spine_ops_log", "share_ops"},
    {"knowledge_indexes", "share_kidx"},
    {"system_indexes", "share_sidx"},
    {"teaching_events", "share_teach"},
    {"kb_documents", "share_docs"},
    {"kb_nodes", "share_nodes"},
    {"pending_kb_links", "share_pending"},
    {"investigations", "share_cases"},
}};
constexpr size_t KEYED_SETS = 7;  // the first seven carry equipment_key

// Lists travel to SQL as one JSON array text, which json_each unpacks for the IN tests.
std::string json_array_text(const std::vector<std::string>& items) {
  return compact_text(nlohmann::json(items));
}

// Any error while reading the column list counts as the column being absent, so optional columns
// are skipped.
bool has_column(const db::DbGuard& db, std::string_view table, std::string_view column) {
  try {
    auto columns = db::table_columns(db, table);
    return std::find(columns.begin(), columns.end(), column) != columns.end();
  } catch (const std::exception&) {
    return false;
  }
}

// SQL's julianday() compares texts of any form it reads; the cut-off travels as its text.
constexpr std::string_view CUTOFF = "(?3 IS NULL OR julianday(created_at) <= julianday(?3))";
// Metadata that is not valid JSON yields NULL here, which matches no value of an IN list; the key
// is lower-cased to compare with the lower-cased match keys.
constexpr std::string_view META_KEY =
    "lower(CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.equipment_key') END)";
constexpr std::string_view META_CASE =
    "(CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.investigation_id') END)";

}  // namespace

std::optional<std::string> space_kind(const db::DbGuard& db, std::string_view space_id) {
  return db::query_text_or_none(db, "SELECT kind FROM organizations WHERE id = ?1", space_id);
}

void create_share_temp_tables(const db::DbGuard& db) {
  // Each call leaves all ten sets empty, so earlier contents never carry into a later gathering.
  for (const ShareSet& s : SHARE_SETS) {
    run(db, fmt::format("CREATE TEMP TABLE IF NOT EXISTS {} (id TEXT PRIMARY KEY)", s.set));
    run(db, fmt::format("DELETE FROM temp.{}", s.set));
  }
}

std::vector<std::string> machine_match_keys(std::string_view key, std::string_view aliases_text) {
  // Lower-casing is ASCII on both sides, as SQLite's lower() that the gathering compares with.
  std::vector<std::string> out{core::ascii_lower(key)};
  // Unparsable text or a non-array leaves only the key; non-string entries are skipped, and
  // repeats are kept, so callers remove them.
  auto aliases = parse_json_text(aliases_text);
  if (aliases && aliases->is_array())
    for (const auto& a : *aliases)
      if (a.is_string()) out.push_back(core::ascii_lower(a.get<std::string>()));
  return out;
}

void collect_share_set(const db::DbGuard& db, std::string_view source,
                       const std::vector<std::string>& exact_keys,
                       const std::vector<std::string>& match_keys,
                       const std::optional<std::string>& cutoff, std::string_view target) {
  // Emptying first makes the sets depend only on this call's arguments.
  create_share_temp_tables(db);
  const std::string exact = json_array_text(exact_keys);
  const std::string match = json_array_text(match_keys);
  // Exact keys match equipment_key as stored, case and all; the cut-off applies here, to cases
  // picked by key and to expert statements, but not to rows gathered because they hang on others.
  for (size_t i = 0; i < KEYED_SETS; ++i) {
    const ShareSet& s = SHARE_SETS[i];
    db::Statement st(db, fmt::format("INSERT INTO temp.{} SELECT id FROM {} WHERE org_id = ?1 AND "
                                     "equipment_key IN (SELECT value FROM json_each(?2)) AND {}",
                                     s.set, s.table, CUTOFF));
    st.bind_all(source, exact, cutoff);
    st.run();
  }
  // Pending links follow a document that moves or one the target already holds, so this must run
  // after the loop above has filled share_docs.
  run(db,
      "INSERT OR IGNORE INTO temp.share_pending SELECT id FROM pending_kb_links WHERE org_id = ?1 "
      "AND (document_id IN (SELECT id FROM temp.share_docs) OR document_id IN (SELECT id FROM "
      "kb_documents WHERE org_id = ?2))",
      source, target);
  {
    // Cases are picked by the lower-cased equipment_key of their header against the match keys.
    db::Statement st(db, fmt::format("INSERT OR IGNORE INTO temp.share_cases SELECT id FROM "
                                     "investigations WHERE org_id = ?1 AND json_valid(header) AND "
                                     "lower(CASE WHEN json_valid(header) THEN json_extract(header, "
                                     "'$.equipment_key') END) IN (SELECT value FROM json_each(?2)) "
                                     "AND {}",
                                     CUTOFF));
    st.bind_all(source, match, cutoff);
    st.run();
  }
  // Child cases follow their parent: first children of cases the target already holds, then,
  // repeatedly, children of cases already gathered.
  if (has_column(db, "investigations", "parent_id")) {
    run(db,
        "INSERT OR IGNORE INTO temp.share_cases SELECT id FROM investigations WHERE org_id = ?1 "
        "AND parent_id IN (SELECT id FROM investigations WHERE org_id = ?2)",
        source, target);
    // Each round adds one more generation of descendants; the loop ends on the first round that
    // inserts nothing, and since gathered ids are excluded a cycle of parents cannot keep it
    // going.
    while (run(db,
               "INSERT OR IGNORE INTO temp.share_cases SELECT id FROM investigations WHERE org_id "
               "= ?1 AND parent_id IN (SELECT id FROM temp.share_cases) AND id NOT IN (SELECT id "
               "FROM temp.share_cases)",
               source) > 0) {
    }
  }
  // Nodes come last because they hang on the documents, slots and cases gathered above, or on the
  // target's own; nodes with a NULL org_id qualify too, and document-less expert statements are
  // picked by their metadata key under the cut-off.
  db::Statement nodes(
      db, fmt::format(
              "INSERT OR IGNORE INTO temp.share_nodes SELECT id FROM kb_nodes WHERE (org_id = ?1 "
              "OR org_id IS NULL) AND ("
              "document_id IN (SELECT id FROM temp.share_docs) OR document_id IN (SELECT id FROM "
              "kb_documents WHERE org_id = ?4) "
              "OR (document_id IS NULL AND (spine_slot_id IN (SELECT id FROM temp.share_slots) OR "
              "spine_slot_id IN (SELECT id FROM spine_slots WHERE org_id = ?4))) "
              "OR (document_id IS NULL AND node_type = 'expert_statement' AND {} IN (SELECT value "
              "FROM json_each(?2)) AND {}) "
              "OR (document_id IS NULL AND ({} IN (SELECT id FROM temp.share_cases) OR {} IN "
              "(SELECT id FROM investigations WHERE org_id = ?4))))",
              META_KEY, CUTOFF, META_CASE, META_CASE));
  // ?1 is the source, ?2 the match keys, ?3 the cut-off, ?4 the target.
  nodes.bind_all(source, match, cutoff, target);
  nodes.run();
}

ShareCounts move_share_set(const db::DbGuard& db, std::string_view source, std::string_view target,
                           std::string_view machine_id, std::string_view now, bool merge) {
  ShareCounts counts;
  // The trash watermark is read before the link deletion and handed to forget_trash_after right
  // after it, so that call concerns only what this deletion added.
  const std::int64_t watermark = versions::trash_watermark(db);
  // A link goes when one end moves and the other neither moves nor already lives in the target,
  // since after the move it would join two spaces.
  counts.links_removed = run(
      db,
      "DELETE FROM kb_links WHERE (source_node_id IN (SELECT id FROM temp.share_nodes) AND "
      "target_node_id NOT IN (SELECT id FROM temp.share_nodes) AND target_node_id NOT IN (SELECT "
      "id FROM kb_nodes WHERE org_id = ?1)) OR (target_node_id IN (SELECT id FROM "
      "temp.share_nodes) AND source_node_id NOT IN (SELECT id FROM temp.share_nodes) AND "
      "source_node_id NOT IN (SELECT id FROM kb_nodes WHERE org_id = ?1))",
      target);
  versions::forget_trash_after(db, watermark);
  // Nodes that stay behind lose a slot that moves away; only these count as unlinked, and their
  // updated_at is touched.
  counts.nodes_unlinked = run(db,
                              "UPDATE kb_nodes SET spine_slot_id = NULL, updated_at = ?1 WHERE "
                              "spine_slot_id IN (SELECT id FROM temp.share_slots) AND id NOT IN "
                              "(SELECT id FROM temp.share_nodes)",
                              now);
  // The reverse case: a moving node keeps its slot only if that slot moves too or already belongs
  // to the target.
  run(db,
      "UPDATE kb_nodes SET spine_slot_id = NULL WHERE id IN (SELECT id FROM temp.share_nodes) AND "
      "spine_slot_id IS NOT NULL AND spine_slot_id NOT IN (SELECT id FROM temp.share_slots) AND "
      "spine_slot_id NOT IN (SELECT id FROM spine_slots WHERE org_id = ?1)",
      target);
  if (has_column(db, "investigations", "parent_id"))
    run(db,
        "UPDATE investigations SET parent_id = NULL WHERE id IN (SELECT id FROM temp.share_cases) "
        "AND parent_id IS NOT NULL AND parent_id NOT IN (SELECT id FROM temp.share_cases) AND "
        "parent_id NOT IN (SELECT id FROM investigations WHERE org_id = ?1)",
        target);
  // Ontology references are cleared on every moving document and node, whatever they point at.
  run(db,
      "UPDATE kb_documents SET ontology_node_id = NULL WHERE id IN (SELECT id FROM "
      "temp.share_docs) AND ontology_node_id IS NOT NULL");
  run(db,
      "UPDATE kb_nodes SET ontology_node_id = NULL WHERE id IN (SELECT id FROM temp.share_nodes) "
      "AND ontology_node_id IS NOT NULL");
  if (has_column(db, "kb_nodes", "document_ontology_node_id"))
    run(db,
        "UPDATE kb_nodes SET document_ontology_node_id = NULL WHERE id IN (SELECT id FROM "
        "temp.share_nodes) AND document_ontology_node_id IS NOT NULL");
  // Possible-duplicate marks are dropped from every moving registry row.
  run(db,
      "UPDATE equipment_registry SET possible_duplicate_of = NULL WHERE id IN (SELECT id FROM "
      "temp.share_registry) AND possible_duplicate_of IS NOT NULL");

  // With merge, a moving row sharing its identity with a target row is folded into that row and
  // deleted instead of moved.
  if (merge) {
    struct Twin {
      std::string_view table, set, condition;
    };
    const Twin twins[] = {
        {"equipment_registry", "share_registry", "t.equipment_key = x.equipment_key"},
        {"knowledge_indexes", "share_kidx",
         "t.equipment_key = x.equipment_key AND t.index_key = x.index_key"},
        {"system_indexes", "share_sidx", "t.equipment_key = x.equipment_key"},
    };
    for (const Twin& twin : twins) {
      std::vector<std::pair<std::string, std::string>> pairs;
      {
        // All pairs are read, in a repeatable order, before any row changes, so no merge runs
        // while this statement is still stepping over the table.
        db::Statement st(db, fmt::format("SELECT t.id, x.id FROM {0} x JOIN {0} t ON t.org_id = ?1 "
                                         "AND {1} WHERE x.id IN (SELECT id FROM temp.{2}) AND "
                                         "t.id != x.id ORDER BY x.id, t.id",
                                         twin.table, twin.condition, twin.set));
        st.bind_all(target);
        while (st.step()) pairs.emplace_back(st.column_text(0), st.column_text(1));
      }
      for (const auto& [t_id, x_id] : pairs) {
        // Example: a moving registry row x and a target row t, both with key pump-7, give the pair
        // (t, x); x's aliases join t's, then x is deleted.
        merge_duplicate_row(db, target, twin.table, t_id, x_id, now);
        run(db, fmt::format("DELETE FROM {} WHERE id = ?1", twin.table), x_id);
      }
      // Ids of deleted moving rows leave the set, so they are neither noted in sync_moves nor
      // counted as moved.
      run(db, fmt::format("DELETE FROM temp.{} WHERE id NOT IN (SELECT id FROM {})", twin.set,
                          twin.table));
    }
  }

  // Read once, before any org_id changes, and reused for every set.
  const SpaceNameAndRole name_role = space_name_and_role(db, source, target);
  for (const ShareSet& s : SHARE_SETS) {
    // The note is written before the org_id update and from the same set, so each moved row gets
    // an entry with its table, both spaces, the target's name and the role.
    db::Statement note(db, fmt::format("INSERT OR REPLACE INTO sync_moves (table_name, record_id, "
                                       "from_space, to_space, space_name, role, moved_at, "
                                       "machine_id) SELECT ?1, id, ?2, ?3, ?4, ?5, ?6, ?7 FROM "
                                       "temp.{}",
                                       s.set));
    note.bind_all(s.table, source, target, name_role.name, name_role.role, now, machine_id);
    note.run();
    // rows_moved sums over all ten tables, after the merge has pruned the deleted rows.
    counts.rows_moved +=
        run(db,
            fmt::format("UPDATE {} SET org_id = ?1 WHERE id IN (SELECT id FROM temp.{})", s.table,
                        s.set),
            target);
  }
  return counts;
}

// The key is compared as stored, case-sensitively, in all three tables.
bool machine_key_exists(const db::DbGuard& db, std::string_view space_id, std::string_view key) {
  return query_bool(db,
                    "SELECT EXISTS(SELECT 1 FROM equipment_registry WHERE org_id = ?1 AND "
                    "equipment_key = ?2) OR EXISTS(SELECT 1 FROM knowledge_indexes WHERE org_id = "
                    "?1 AND equipment_key = ?2) OR EXISTS(SELECT 1 FROM system_indexes WHERE "
                    "org_id = ?1 AND equipment_key = ?2)",
                    space_id, key);
}

SpaceNameAndRole space_name_and_role(const db::DbGuard& db, std::string_view source,
                                     std::string_view target) {
  db::Statement st(db, "SELECT name FROM organizations WHERE id = ?1");
  st.bind_all(target);
  // A target with no organizations row is an error rather than an empty name.
  if (!st.step()) throw AppError::database(SqliteError{12, 12, "Query returned no rows"});
  SpaceNameAndRole out{st.column_text(0), "member"};
  // The role is that of the source's import user as a member of the target; with no such
  // membership it stays member.
  const std::string user = resolve_import_user(db, source);
  if (auto role = db::query_text_or_none(
          db, "SELECT role FROM space_members WHERE space_id = ?1 AND user_id = ?2", target, user))
    out.role = *role;
  return out;
}

void merge_duplicate_row(const db::DbGuard& db, std::string_view target_space,
                         std::string_view table, std::string_view target_id,
                         std::string_view moving_id, std::string_view now) {
  // Registry rows: the target's aliases come first, then each moving alias not already present by
  // json_equal; if either row is missing nothing changes.
  if (table == "equipment_registry") {
    db::Statement st(db,
                     "SELECT t.aliases, h.aliases, max(h.taught_version, t.taught_version) FROM "
                     "equipment_registry t JOIN equipment_registry h ON h.id = ?2 WHERE t.id = ?1");
    st.bind_all(target_id, moving_id);
    if (!st.step()) return;
    // A missing, unparsable or non-array aliases text reads as an empty list.
    auto read_list = [](const std::optional<std::string>& text) {
      std::vector<nlohmann::json> out;
      if (!text) return out;
      auto v = parse_json_text(*text);
      if (v && v->is_array()) out.assign(v->begin(), v->end());
      return out;
    };
    std::vector<nlohmann::json> aliases = read_list(st.column_optional_text(0));
    for (const auto& alias : read_list(st.column_optional_text(1))) {
      bool known = std::any_of(aliases.begin(), aliases.end(),
                               [&](const nlohmann::json& a) { return json_equal(a, alias); });
      if (!known) aliases.push_back(alias);
    }
    // taught_version takes the larger of the two rows' values as SQL computed it, bound back as
    // that raw value.
    db::SqlValue taught = st.column_value(2);
    const std::string text = compact_text(nlohmann::json(aliases));
    db::Statement update(db,
                         "UPDATE equipment_registry SET aliases = ?1, taught_version = ?2, "
                         "updated_at = ?3 WHERE id = ?4");
    update.bind(1, text).bind(2, taught).bind(3, now).bind(4, target_id);
    update.run();
  } else if (table == "system_indexes") {
    auto texts = [&](std::string_view id) {
      return db::query_text(db, "SELECT content_md FROM system_indexes WHERE id = ?1", id)
          .value_or("");
    };
    // The target's text goes first into merge_paragraphs, the moving row's second.
    const std::string merged = merge_paragraphs(texts(target_id), texts(moving_id));
    run(db,
        "UPDATE system_indexes SET content_md = ?1, version = version + 1, updated_at = ?2 WHERE "
        "id = ?3",
        merged, now, target_id);
  } else if (table == "knowledge_indexes") {
    db::Statement st(
        db, "SELECT content_md, pending_additions_md FROM knowledge_indexes WHERE id = ?1");
    st.bind_all(moving_id);
    if (!st.step()) return;
    nlohmann::json row = nlohmann::json::object();
    row["content_md"] = st.column_optional_text(0).value_or("");
    row["pending_additions_md"] = st.column_optional_text(1).value_or("");
    // Knowledge indexes go through merge_index_texts, so the target is snapshotted before its
    // texts change.
    merge_index_texts(db, target_space, target_id, {row});
  }
}

void merge_index_texts(const db::DbGuard& db, std::string_view space_id, std::string_view index_id,
                       const std::vector<nlohmann::json>& rows) {
  // The snapshot precedes the read and the update, so the version kept is the one before the fold.
  internal::snapshot_record_quietly(db, space_id, "knowledge_indexes", index_id, "agent");
  std::string content;
  std::string pending;
  {
    db::Statement st(
        db, "SELECT content_md, pending_additions_md FROM knowledge_indexes WHERE id = ?1");
    st.bind_all(index_id);
    // With no such index the texts start empty and the update below touches no row.
    if (st.step()) {
      content = st.column_optional_text(0).value_or("");
      pending = st.column_optional_text(1).value_or("");
    }
  }
  // Rows fold in their given order, each into the result of those before it.
  for (const nlohmann::json& row : rows) {
    content = merge_paragraphs(content, str_field(row, "content_md").value_or(""));
    pending = merge_paragraphs(pending, str_field(row, "pending_additions_md").value_or(""));
  }
  // Stamped with the current time rather than a caller's, and version rises once however many rows
  // were folded.
  run(db,
      "UPDATE knowledge_indexes SET content_md = ?1, pending_additions_md = ?2, version = version "
      "+ 1, updated_at = ?3 WHERE id = ?4",
      content, pending, core::now_iso(), index_id);
}

std::uint64_t move_records_between_spaces(const db::DbGuard& db, std::string_view source,
                                          std::string_view target, std::string_view key,
                                          std::string_view moved_at, std::string_view machine_id,
                                          std::string_view now, std::set<std::string>& visited) {
  // Only a team target accepts a move; a key already in visited is skipped, which also ends
  // recursion over sub-machines that point back at each other.
  if (space_kind(db, target) != std::optional<std::string>("team")) return 0;
  if (!visited.insert(std::string(key)).second) return 0;

  const std::string team_aliases =
      db::query_text_or_none(
          db, "SELECT aliases FROM equipment_registry WHERE org_id = ?1 AND equipment_key = ?2",
          target, key)
          .value_or("[]");
  // An unreadable move time counts as the latest possible, so every row then counts as made before
  // the move.
  const std::int64_t move_ms =
      core::parse_time_ms(moved_at).value_or(std::numeric_limits<std::int64_t>::max());
  // The source's aliases count only when its registry row was made no later than the move or its
  // creation time does not parse.
  std::string source_aliases = "[]";
  {
    db::Statement st(db,
                     "SELECT aliases, created_at FROM equipment_registry WHERE org_id = ?1 AND "
                     "equipment_key = ?2");
    st.bind_all(source, key);
    if (st.step()) {
      auto created = st.column_optional_text(1);
      auto created_ms = created ? core::parse_time_ms(*created) : std::nullopt;
      if (!created_ms || *created_ms <= move_ms)
        source_aliases = st.column_optional_text(0).value_or("[]");
    }
  }
  // Team aliases come before source aliases, without repeats: key Pump-7 with team aliases ["P7"]
  // and source aliases ["p7","Drive"] gives pump-7, p7, drive.
  std::vector<std::string> match;
  for (const std::string& k : machine_match_keys(key, team_aliases))
    if (std::find(match.begin(), match.end(), k) == match.end()) match.push_back(k);
  for (const std::string& k : machine_match_keys(key, source_aliases))
    if (std::find(match.begin(), match.end(), k) == match.end()) match.push_back(k);

  // Only the key itself gathers the keyed tables; the aliases widen just the case and expert
  // statement search, and moved_at is the cut-off.
  collect_share_set(db, source, {std::string(key)}, match, std::string(moved_at), target);
  // merge is on, so duplicates the team already holds absorb the moving rows.
  std::uint64_t count = move_share_set(db, source, target, machine_id, now, true).rows_moved;
  // Emptied so the recursive calls below start from empty sets.
  create_share_temp_tables(db);

  if (query_bool(db,
                 "SELECT EXISTS(SELECT 1 FROM equipment_registry WHERE org_id = ?1 AND "
                 "equipment_key = ?2)",
                 source, key))
    return count;  // made after the move: it stays, with its sub-machines

  struct Sub {
    std::string key;
    std::optional<std::string> created_at, updated_at;
  };
  // Sub-machines are read in full before any recursion, since recursion moves and deletes registry
  // rows.
  std::vector<Sub> subs;
  {
    db::Statement st(db,
                     "SELECT equipment_key, created_at, updated_at FROM equipment_registry WHERE "
                     "org_id = ?1 AND parent_key = ?2 ORDER BY equipment_key");
    st.bind_all(source, key);
    while (st.step())
      subs.push_back({st.column_text(0), st.column_optional_text(1), st.column_optional_text(2)});
  }
  for (const Sub& sub : subs) {
    // The latest parseable of created_at and updated_at, or zero when neither parses, so a
    // sub-machine without readable times counts as unchanged.
    std::int64_t last = 0;
    for (const auto& t : {sub.created_at, sub.updated_at})
      if (t)
        if (auto ms = core::parse_time_ms(*t)) last = std::max(last, *ms);
    // A sub-machine moves only when unchanged since the move and absent from the team; its move is
    // noted under the table name machine with the move time, not now.
    if (last <= move_ms && !machine_key_exists(db, target, sub.key)) {
      count += move_records_between_spaces(db, source, target, sub.key, moved_at, machine_id, now,
                                           visited);
      const SpaceNameAndRole name_role = space_name_and_role(db, source, target);
      run(db,
          "INSERT OR IGNORE INTO sync_moves (table_name, record_id, from_space, to_space, "
          "space_name, role, moved_at, machine_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          "machine", sub.key, source, target, name_role.name, name_role.role, moved_at, machine_id);
    } else {
      // Otherwise it stays in the source and is cut loose from the parent that left.
      run(db,
          "UPDATE equipment_registry SET parent_key = NULL, updated_at = ?1 WHERE org_id = ?2 AND "
          "equipment_key = ?3",
          now, source, sub.key);
    }
  }
  return count;
}

}  // namespace orvu::syncimport
