#include "versions/trash_list.hpp"

#include <fmt/format.h>

#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/synced_tables.hpp"
#include "versions/internal/trash_query.hpp"
#include "versions/internal/trash_rows.hpp"
#include "versions/texts.hpp"

namespace orvu::versions {

namespace {

// Conditions 1 and 2 of what the list shows (the newest row of a record, in the space) are
// shared with the trash restore; the rest is the list's own.
const std::string LIST_SQL = fmt::format(
    "SELECT d.table_name, d.record_id, d.row_json, d.deleted_at, d.machine_id "
    "FROM deleted_records d WHERE {} "
    "AND d.table_name IN ('investigations', 'kb_documents', 'kb_nodes') "
    // The record does not exist now.
    "AND NOT CASE d.table_name "
    "  WHEN 'investigations' THEN EXISTS(SELECT 1 FROM investigations t WHERE t.id = d.record_id) "
    "  WHEN 'kb_documents' THEN EXISTS(SELECT 1 FROM kb_documents t WHERE t.id = d.record_id) "
    "  ELSE EXISTS(SELECT 1 FROM kb_nodes t WHERE t.id = d.record_id) END "
    // Not a child case that went with its parent.
    "AND NOT (d.table_name = 'investigations' AND EXISTS(SELECT 1 FROM deleted_records p "
    "  WHERE p.table_name = 'investigations' AND p.record_id = {} "
    "  AND abs(julianday(p.deleted_at) - julianday(d.deleted_at)) * 86400 <= {})) "
    // Not a piece of knowledge that went with its manual.
    "AND NOT (d.table_name = 'kb_nodes' AND {} IS NOT NULL "
    "  AND NOT EXISTS(SELECT 1 FROM kb_documents k WHERE k.id = {})) "
    "ORDER BY d.deleted_at DESC, d.id DESC LIMIT {}",
    NEWEST_IN_SPACE_SQL, row_member_sql("parent_id"), CASE_FAMILY_SECONDS,
    row_member_sql("document_id"), row_member_sql("document_id"), TRASH_LIST_LIMIT);

std::string entry_title(const TrashRow& row) {
  if (row.table_name == "kb_documents") {
    if (auto name = row_text_field(row.row, "original_name")) return *name;
    return row_text_field(row.row, "filename").value_or(std::string(texts::TITLE_MANUAL));
  }
  if (row.table_name == "investigations")
    return row_text_field(row.row, "title").value_or(std::string(texts::TITLE_CASE));
  return row_text_field(row.row, "title").value_or(std::string(texts::TITLE_KNOWLEDGE));
}

}  // namespace

std::vector<DeletedEntry> deleted_list(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  return db::run_with_database([&](const db::DbGuard& db) {
    const bool personal = !db::is_team_space(db, args.org_id);
    std::vector<DeletedEntry> out;
    for (TrashRow& row :
         query_deleted_entries(db, LIST_SQL, {args.org_id, std::int64_t{personal ? 1 : 0}})) {
      const syncfmt::SyncTable* described = syncfmt::synced_table_spec(row.table_name);
      std::string title = entry_title(row);
      out.push_back(DeletedEntry{std::move(row.table_name), std::move(row.record_id),
                                 std::string(described ? described->noun : texts::KIND_ITEM),
                                 std::move(title), std::move(row.deleted_at),
                                 std::move(row.machine_id)});
    }
    return out;
  });
}

}  // namespace orvu::versions
