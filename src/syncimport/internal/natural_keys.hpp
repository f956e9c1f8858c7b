// Natural keys, twins and spine slot ids: an incoming record that another computer created
// independently of a local row (same natural key, another id) is matched to it rather than
// written beside it; twin knowledge indexes are folded into one; of two other twins (spine slots,
// machines, links, …) the smaller id survives on every computer and references follow it.
//
// Thread safety: run under the caller's database guard, inside the import's transaction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/internal/admission.hpp"

namespace orvu::syncimport {
class Source;
struct ImportReport;
struct ImportScope;
}  // namespace orvu::syncimport

namespace orvu::syncimport::internal {

// The id of a local row with the incoming row's natural key (SQL IS equality); none for a table
// without natural-key columns.
std::optional<std::string> find_local_by_natural_key(const db::DbGuard& db,
                                                     const syncfmt::SyncTable& table,
                                                     const nlohmann::json& row);
// Another local row (not own_id) with the same natural key; single-key tables only.
std::optional<std::string> find_twin_by_natural_key(const db::DbGuard& db,
                                                    const syncfmt::SyncTable& table,
                                                    const nlohmann::json& row,
                                                    std::string_view own_id);

// Deletes the twin when the source's tombstone covers it.
bool delete_tombstoned_twin(const db::DbGuard& db, const Source& source,
                            const syncfmt::SyncTable& table, std::string_view twin_id);
// The twin was deleted on the other computer but edited here: its paragraphs join the incoming
// row's texts, and the twin is deleted (after a snapshot).
bool replace_deleted_index_twin(const db::DbGuard& db, const Source& source,
                                const syncfmt::SyncTable& table, std::string_view space_id,
                                std::string_view twin_id, nlohmann::json& row);
// The record's texts (and the local row's, when changed since the base) are merged into the
// twin, and the record's own local row is deleted.
void fold_index_into_twin(const db::DbGuard& db, std::string_view space_id,
                          std::string_view twin_id, std::string_view own_id,
                          const nlohmann::json& local, const nlohmann::json& incoming,
                          const std::optional<nlohmann::json>& base);

// The spine slot pre-pass over the table's listed record files. An incoming slot whose id sorts
// after its local twin's is mapped to the twin (references follow at once). One whose id sorts
// before is answered as a pending swap (incoming id -> local twin id): the twin makes way only
// when the main pass has admitted and inserted the incoming slot (complete_slot_swap).
std::map<std::string, std::string> spine_slot_prepass(const db::DbGuard& db, const Source& source,
                                                      const std::vector<std::string>& paths,
                                                      ImportScope& scope,
                                                      const syncfmt::SyncTable& table,
                                                      const ColumnSet& local_columns,
                                                      ImportReport& report);

// The local twin's references move to the inserted slot, and the twin and its seen row go.
void complete_slot_swap(const db::DbGuard& db, std::string_view incoming_id,
                        std::string_view twin_id, ImportReport& report);

// kb_nodes.spine_slot_id and spine_slots.parent_id follow the slots matched in this import.
void repoint_slot_ids(std::string_view table, nlohmann::json& row, const ImportReport& report);

// Twins of this table are settled by id (the smaller wins, the other is retired); spine slots
// and knowledge indexes have rules of their own.
bool settles_twins_by_id(const syncfmt::SyncTable& table);
// The row under another id (the table's one key column).
nlohmann::json rekeyed(const syncfmt::SyncTable& table, nlohmann::json row, std::string_view id);
// Whether two twins differ in more than their ids and times.
bool twins_differ(const syncfmt::SyncTable& table, const nlohmann::json& a, const nlohmann::json& b,
                  const ColumnSet& columns);
// References to the losing twin move to the winner.
void repoint_twin_references(const db::DbGuard& db, std::string_view table, std::string_view loser,
                             std::string_view winner);
// The losing twin's local row goes (references moved first, no trash entry: its content is kept
// by the caller), and its id is deleted with a tombstone, which travels on to the computers
// that have it.
void retire_twin(const db::DbGuard& db, const syncfmt::SyncTable& table, std::string_view space_id,
                 std::string_view machine_id, std::string_view loser, std::string_view winner);

std::string text_field_or_empty(const nlohmann::json& row, std::string_view column);

}  // namespace orvu::syncimport::internal
