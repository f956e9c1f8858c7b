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

struct Newest {
  std::string taken_at;
  std::string content;
};

// The item's newest copy; none when there is none or the read fails (the snapshot is then taken).
std::optional<Newest> newest_file_version(const db::DbGuard& c, std::string_view org_id,
                                          std::string_view path) {
  try {
    db::Statement s(c,
                    "SELECT taken_at, content FROM versions WHERE org_id = ?1 AND kind = 'file' "
                    "AND path = ?2 ORDER BY taken_at DESC, rowid DESC LIMIT 1");
    s.bind_all(org_id, path);
    if (!s.step()) return std::nullopt;
    return Newest{s.column_text(0), s.column_text(1)};
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> newest_record_content(const db::DbGuard& c, std::string_view org_id,
                                                 std::string_view table,
                                                 std::string_view record_id) {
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

bool snapshot_file_version(const db::DbGuard& connection, std::string_view org_id,
                           std::string_view path, std::string_view content,
                           std::string_view reason) {
  auto newest = newest_file_version(connection, org_id, path);
  if (newest && reason != REASON_RESTORE && reason != REASON_AGENT) {
    auto taken = core::parse_time_ms(newest->taken_at);
    if (taken && core::now_ms() - *taken < FILE_SNAPSHOT_INTERVAL_MS) return false;
  }
  if (newest && newest->content == content) return false;

  db::Statement insert(connection,
                       "INSERT INTO versions (id, org_id, kind, path, reason, machine, content, "
                       "size, taken_at) VALUES (?1, ?2, 'file', ?3, ?4, NULL, ?5, ?6, ?7)");
  insert.bind_all(core::new_uuid_v4(), org_id, path, reason, content,
                  static_cast<std::int64_t>(content.size()), core::now_iso());
  insert.run();
  return true;
}

bool snapshot_record_version(const db::DbGuard& connection, std::string_view org_id,
                             std::string_view table, std::string_view record_id,
                             std::string_view reason) {
  const syncfmt::SyncTable* described = syncfmt::synced_table_spec(table);
  if (described == nullptr)
    throw AppError::other(fmt::format(fmt::runtime(NO_VERSIONS_TEXT), table));
  const auto key = syncfmt::record_key_of_id(described->key_columns, record_id);
  if (!key) throw AppError::other(std::string(MALFORMED_RECORD_ID_TEXT));

  const auto row = syncfmt::load_synced_record(connection, *described, *key);
  if (!row) return false;
  const std::string content = syncfmt::to_compact_json(*row);
  if (newest_record_content(connection, org_id, table, record_id) == content) return false;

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
