// Moves of a personal space's records into team spaces, as the folder's moved/ files say.
#include <set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/spaces.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/internal/versions_seam.hpp"
#include "syncimport/machine_moves.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/steps.hpp"
#include "syncimport/texts.hpp"
#include "versions/trash.hpp"

namespace orvu::syncimport {

namespace {

using db::run;

// Cap passed to internal::utf8_prefix when a new team space is named from a move file.
constexpr size_t MAX_NAME_CHARS = 80;

// Both tests must pass: the table has a synced-table spec, and it is one of these listed names.
bool is_movable_table(std::string_view table) {
  static constexpr std::string_view MOVABLE[] = {
      "equipment_registry", "spine_slots",    "spine_ops_log", "knowledge_indexes",
      "system_indexes",     "kb_documents",   "kb_nodes",      "pending_kb_links",
      "teaching_events",    "investigations",
  };
  if (syncfmt::synced_table_spec(table) == nullptr) return false;
  for (std::string_view m : MOVABLE)
    if (m == table) return true;
  return false;
}

// AppError supplies detail(); other exceptions give what().
std::string parse_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->detail();
  return e.what();
}

// Linear search of db::table_columns, so optional columns can be checked before SQL names them.
bool has_column(const db::DbGuard& db, std::string_view table, std::string_view column) {
  auto columns = db::table_columns(db, table);
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// After moved rows take a new org_id, clears references that could now point across spaces. The
// table names put into the SQL are all fixed literals here. ontology_node_id and
// possible_duplicate_of on moved rows are cleared unconditionally. spine_slot_id and parent_id are
// cleared only when the target row is not in the moved row's own org. The statement for
// spine_slots instead clears nodes left in space_id, or with NULL org, that point at slots which
// moved away.
void clear_moved_cross_references(const db::DbGuard& db, std::string_view space_id) {
  auto moved = [](std::string_view table) {
    return fmt::format("(SELECT id FROM temp.moved_rows WHERE tbl = '{}')", table);
  };
  run(db, fmt::format("UPDATE kb_documents SET ontology_node_id = NULL WHERE id IN {} AND "
                      "ontology_node_id IS NOT NULL",
                      moved("kb_documents")));
  run(db, fmt::format("UPDATE kb_nodes SET ontology_node_id = NULL WHERE id IN {} AND "
                      "ontology_node_id IS NOT NULL",
                      moved("kb_nodes")));
  if (has_column(db, "kb_nodes", "document_ontology_node_id"))
    run(db, fmt::format("UPDATE kb_nodes SET document_ontology_node_id = NULL WHERE id IN {} AND "
                        "document_ontology_node_id IS NOT NULL",
                        moved("kb_nodes")));
  run(db, fmt::format("UPDATE equipment_registry SET possible_duplicate_of = NULL WHERE id IN {} "
                      "AND possible_duplicate_of IS NOT NULL",
                      moved("equipment_registry")));
  run(db, fmt::format("UPDATE kb_nodes SET spine_slot_id = NULL WHERE id IN {} AND spine_slot_id "
                      "IS NOT NULL AND spine_slot_id NOT IN (SELECT s.id FROM spine_slots s WHERE "
                      "s.org_id = kb_nodes.org_id)",
                      moved("kb_nodes")));
  run(db,
      fmt::format("UPDATE kb_nodes SET spine_slot_id = NULL WHERE (org_id = ?1 OR org_id IS NULL) "
                  "AND spine_slot_id IN {}",
                  moved("spine_slots")),
      space_id);
  if (has_column(db, "investigations", "parent_id"))
    run(db, fmt::format("UPDATE investigations SET parent_id = NULL WHERE id IN {} AND parent_id "
                        "IS NOT NULL AND parent_id NOT IN (SELECT p.id FROM investigations p "
                        "WHERE p.org_id = investigations.org_id)",
                        moved("investigations")));
}

}  // namespace

// Validates each moved/ file and makes sure the target team space and the importing user's
// membership exist. It then re-owns the record only while it still belongs to space_id.
// temp.moved_rows collects the rows actually moved; it is emptied at the start and again at the
// end, so the cleanup steps see only this run's moves. Every accepted file, machine moves
// included, is also logged in sync_moves; INSERT OR IGNORE leaves duplicates alone.
void apply_move_files(const db::DbGuard& db, const Source& source, std::string_view space_id,
                      ImportReport& report) {
  const std::vector<std::string> paths = source.list("moved");
  if (paths.empty()) return;
  const std::string user = resolve_import_user(db, space_id);
  db::run_sql_batch(db,
                    "CREATE TEMP TABLE IF NOT EXISTS moved_rows (tbl TEXT NOT NULL, id TEXT NOT "
                    "NULL, PRIMARY KEY (tbl, id)); DELETE FROM temp.moved_rows;");
  for (const std::string& path : paths) {
    if (!internal::is_json_path(path)) continue;
    const std::string bytes = source.read(path);
    syncfmt::Moved file;
    try {
      file = syncfmt::read_move_file(bytes);
    } catch (const std::exception& e) {
      add_warning(report, fmt::format(UNREADABLE_MOVE, path, parse_error_text(e)));
      continue;
    }
    const bool machine_move = file.table == "machine";
    // Rejected: a table that is neither "machine" nor movable, a to_space that is not a UUID, or a
    // move into this same space.
    if ((!machine_move && !is_movable_table(file.table)) || !core::is_uuid(file.to_space) ||
        file.to_space == space_id) {
      add_warning(report, fmt::format(MOVE_NOT_OURS, path));
      continue;
    }
    std::optional<std::string> kind = space_kind(db, file.to_space);
    if (kind && *kind != "team") {
      add_warning(report, fmt::format(MOVE_NOT_A_TEAM, path));
      continue;
    }
    // An unknown target is created as a team. Its slug is its id, it is named from the file or
    // DEFAULT_TEAM_NAME, and its created_at comes from the file.
    if (!kind) {
      std::string name =
          internal::utf8_prefix(core::trim_unicode_space(file.space_name), MAX_NAME_CHARS);
      if (name.empty()) name = std::string(DEFAULT_TEAM_NAME);
      run(db,
          "INSERT INTO organizations (id, name, slug, kind, created_at) VALUES (?1, ?2, ?1, "
          "'team', ?3)",
          file.to_space, name, file.moved_at);
    }
    auto status = db::query_text_or_none(
        db, "SELECT status FROM space_members WHERE space_id = ?1 AND user_id = ?2", file.to_space,
        user);
    if (status && *status != "active") continue;  // removed from that team: not followed
    // With no membership row, the user joins as an active member. The role is owner only when the
    // file says exactly "owner".
    if (!status) {
      const std::string role = file.role == "owner" ? "owner" : "member";
      const std::string display =
          db::query_text_or_none(db, "SELECT name FROM users WHERE id = ?1", user).value_or("");
      run(db,
          "INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)",
          file.to_space, user, role, display, file.moved_at);
    }
    if (!machine_move) {
      // kb_nodes rows with NULL org_id also count as this space's and move. For other tables,
      // org_id must equal space_id.
      const std::string owner =
          file.table == "kb_nodes" ? "(org_id = ?2 OR org_id IS NULL)" : "org_id = ?2";
      // moved_here counts only rows the UPDATE really changed. A record already moved, or owned
      // elsewhere, adds nothing.
      if (run(db, fmt::format("UPDATE {} SET org_id = ?1 WHERE id = ?3 AND {}", file.table, owner),
              file.to_space, space_id, file.id) > 0) {
        report.moved_here += 1;
        run(db, "INSERT OR IGNORE INTO temp.moved_rows (tbl, id) VALUES (?1, ?2)", file.table,
            file.id);
      }
    }
    run(db,
        "INSERT OR IGNORE INTO sync_moves (table_name, record_id, from_space, to_space, "
        "space_name, role, moved_at, machine_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        file.table, file.id, space_id, file.to_space, file.space_name, file.role, file.moved_at,
        file.machine);
  }
  // Only this link delete falls between the watermark and forget_trash_after. COALESCE treats a
  // NULL org as space_id, so a link survives only when both of its nodes end up in the same space.
  const std::int64_t watermark = versions::trash_watermark(db);
  run(db,
      "DELETE FROM kb_links WHERE id IN (SELECT l.id FROM kb_links l JOIN kb_nodes s ON s.id = "
      "l.source_node_id JOIN kb_nodes t ON t.id = l.target_node_id WHERE (l.source_node_id IN "
      "(SELECT id FROM temp.moved_rows WHERE tbl = 'kb_nodes') OR l.target_node_id IN (SELECT id "
      "FROM temp.moved_rows WHERE tbl = 'kb_nodes')) AND COALESCE(s.org_id, ?1) != "
      "COALESCE(t.org_id, ?1))",
      space_id);
  versions::forget_trash_after(db, watermark);
  clear_moved_cross_references(db, space_id);
  run(db, "DELETE FROM temp.moved_rows");
}

// For each machine move logged from this space to a team where the import user is still an active
// member, moves the records keyed by that move. Every move gets its own empty visited set, and all
// of them share one "now" stamp. The function returns the sum of the counts.
std::uint64_t apply_moves(const db::DbGuard& db, const ImportContext& context) {
  const std::string user = resolve_import_user(db, context.space_id);
  struct MachineMove {
    std::string key, to_space, moved_at;
  };
  std::vector<MachineMove> moves;
  {
    db::Statement st(db,
                     "SELECT s.record_id, s.to_space, s.moved_at FROM sync_moves s WHERE "
                     "s.table_name = ?1 AND s.from_space = ?2 AND EXISTS (SELECT 1 FROM "
                     "space_members m WHERE m.space_id = s.to_space AND m.user_id = ?3 AND "
                     "m.status = 'active')");
    st.bind_all("machine", context.space_id, user);
    while (st.step()) moves.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  }
  const std::string now = core::now_iso();
  std::uint64_t total = 0;
  for (const MachineMove& move : moves) {
    std::set<std::string> visited;
    total += move_records_between_spaces(db, context.space_id, move.to_space, move.key,
                                         move.moved_at, context.machine.id, now, visited);
  }
  return total;
}

}  // namespace orvu::syncimport
