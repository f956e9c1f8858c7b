// Carrying out a record decision on the database, and the last-seen and deletion rules it rests
// on: sync_seen holds the timestamp each record had when this computer last shared it; a local
// deletion holds an incoming record back unless it was edited after the deletion; a restore not
// older than a deletion beats it.
//
// Thread safety: run under the caller's database guard, inside the import's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/decision.hpp"

namespace orvu::syncimport {

class Source;
struct ImportReport;
struct TableCounts;

// sync_seen's timestamp of a record; none when never seen (and on any failure).
std::optional<std::string> seen_ts(const db::DbGuard& db, std::string_view table,
                                   std::string_view record_id);
void store_seen_ts(const db::DbGuard& db, std::string_view space_id, std::string_view table,
                   std::string_view record_id, std::string_view ts);

// The local deletion's time (for this space or none); none when not deleted (and on failure).
std::optional<std::string> local_deleted_at(const db::DbGuard& db, std::string_view table,
                                            std::string_view record_id, std::string_view space_id);

// A restore of the record (in sync_restores, or a restore file of the source not dated in the
// future) whose time is not older than deleted_at.
bool restored_after_delete(const db::DbGuard& db, const Source& source, std::string_view table,
                           std::string_view record_id, std::string_view deleted_at);

// The record's row as the base source holds it; none without a base source or a readable file.
std::optional<nlohmann::json> read_base_record(const ImportContext& context, std::string_view table,
                                               std::string_view record_id);

// "{col} = ?" per key column, joined by " AND ".
std::string build_key_condition(const syncfmt::SyncTable& table);

// Prepares sql, binds the values as ?1, ?2, ... (json_to_sql_value), runs it; rows changed.
std::uint64_t execute_with_json_params(const db::DbGuard& db, std::string_view sql,
                                       const std::vector<nlohmann::json>& values);

struct RecordInput {
  const syncfmt::SyncTable* table = nullptr;
  std::string record_id;
  const nlohmann::json* local = nullptr;  // none: no local row
  nlohmann::json* incoming = nullptr;
  const std::vector<std::string>* columns = nullptr;  // shared columns, byte order
  std::optional<std::string> incoming_ts, local_ts, seen_ts;
  std::optional<std::string> seen_space;  // the space of the sync_seen row
};

// Inserts, leaves, replaces, merges or keeps the record as the decision says, with a conflict
// row where both sides changed it, counting into the table's counters and the report.
void apply_record_decision(const db::DbGuard& db, const ImportContext& context,
                           std::string_view exporting_machine, const RecordInput& input,
                           RecordDecision decision, TableCounts& counts, ImportReport& report);

// A conflict row for the user to settle later (kept "local" or "remote").
void insert_sync_conflict(const db::DbGuard& db, std::string_view space_id, std::string_view table,
                          std::string_view record_id, std::string_view kept,
                          const nlohmann::json& local, const nlohmann::json& remote,
                          std::string_view remote_machine, const std::vector<std::string>* fields);

}  // namespace orvu::syncimport
