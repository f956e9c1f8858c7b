/*
 * Keeps a record's current row as a version in the versions table, skipping duplicates of the
 * newest copy. snapshot_record_version resolves the table spec and the key from the text id, loads
 * the row, renders it as compact JSON, compares that text with newest_record_content and only then
 * inserts. Every step uses the caller's connection, so the comparison and the insert see the same
 * state.
 */
#include "versions/snapshots.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/statement.hpp"
#include "syncfmt/json_writer.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::versions {

namespace {

std::optional<std::string> newest_record_content(const db::DbGuard& c, std::string_view org_id,
                                                 std::string_view table,
                                                 std::string_view record_id) {
  // Any AppError while reading becomes none, which never equals the new content, so the snapshot
  // is then taken rather than skipped.
  try {
    db::Statement s(c,
                    "SELECT content FROM versions WHERE org_id = ?1 AND kind = 'record' AND "
                    "table_name = ?2 AND record_id = ?3 ORDER BY taken_at DESC, rowid DESC "
                    "LIMIT 1");
    s.bind_all(org_id, table, record_id);
    if (!s.step()) return std::nullopt;
    return s.column_text(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

bool snapshot_record_version(const db::DbGuard& connection, std::string_view org_id,
                             std::string_view table, std::string_view record_id,
                             std::string_view reason) {
  const syncfmt::SyncTable* described = syncfmt::synced_table_spec(table);
  // Both refusals are thrown before any row is read.
  if (described == nullptr) throw AppError::other(fmt::format(NO_VERSIONS_TEXT, table));
  const auto key = syncfmt::record_key_of_id(described->key_columns, record_id);
  if (!key) throw AppError::other(std::string(MALFORMED_RECORD_ID_TEXT));

  const auto row = syncfmt::load_synced_record(connection, *described, *key);
  // A missing row stores nothing and reports false.
  if (!row) return false;
  const std::string content = syncfmt::to_compact_json(*row);
  // The comparison is on the exact text, so any change in any member, or none stored yet, leads to
  // an insert.
  if (newest_record_content(connection, org_id, table, record_id) == content) return false;

  // Record versions leave path and machine NULL; the bound id is a fresh UUID v4, size is the
  // content's byte length and taken_at is now.
  db::Statement insert(connection,
                       "INSERT INTO versions (id, org_id, kind, table_name, record_id, path, "
                       "reason, machine, content, size, taken_at) VALUES (?1, ?2, 'record', ?3, "
                       "?4, NULL, ?5, NULL, ?6, ?7, ?8)");
  insert.bind_all(core::new_uuid_v4(), org_id, table, record_id, reason, content,
                  static_cast<std::int64_t>(content.size()), core::now_iso());
  insert.run();
  return true;
}

}  // namespace orvu::versions
