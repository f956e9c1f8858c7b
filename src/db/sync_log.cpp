#include "db/sync_log.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/statement.hpp"

namespace orvu::db {

std::uint64_t insert_sync_log(sqlite3* connection, std::string_view space_id, std::string_view kind,
                              std::string_view path, std::optional<std::string> peer_machine,
                              const nlohmann::json& report) {
  Params params{
      core::new_uuid_v4(),
      std::string(kind),
      std::string(path),
      peer_machine ? nlohmann::json(std::move(*peer_machine)) : nlohmann::json(nullptr),
      report.dump(),
      core::now_iso(),
      std::string(space_id),
  };
  return run_statement(connection,
                       "INSERT INTO sync_log (id, kind, path, peer_machine, report_json, "
                       "created_at, space_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       params);
}

std::vector<std::string> table_columns(sqlite3* connection, std::string_view table_name) {
  const std::string sql = fmt::format("PRAGMA table_info({})", table_name);
  sqlite3_stmt* statement = nullptr;
  // The failure is read off the connection before finalize can overwrite it.
  auto fail = [&](int rc) {
    AppError error(SqliteError{rc & 0xFF, sqlite3_extended_errcode(connection),
                               std::string(sqlite3_errmsg(connection))});
    sqlite3_finalize(statement);
    throw error;
  };
  int rc = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &statement,
                              nullptr);
  if (rc != SQLITE_OK) fail(rc);
  std::vector<std::string> columns;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    if (name == nullptr) fail(SQLITE_NOMEM);
    columns.emplace_back(reinterpret_cast<const char*>(name),
                         static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
  }
  if (rc != SQLITE_DONE) fail(rc);
  sqlite3_finalize(statement);
  return columns;
}

}  // namespace orvu::db
