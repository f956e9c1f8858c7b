#include "db/sync_log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/statement.hpp"

namespace orvu::db {

std::uint64_t insert_sync_log(const DbGuard& connection, std::string_view space_id,
                              std::string_view kind, std::string_view path,
                              std::optional<std::string> peer_machine,
                              const nlohmann::ordered_json& report) {
  // Each entry binds to the placeholder of its position: a new v4 id, kind, path, peer, report
  // text, the current ISO time, then the space id. An absent peer is passed as a JSON null.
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

std::vector<std::string> table_columns(const DbGuard& connection, std::string_view table_name) {
  const std::string sql = fmt::format("PRAGMA table_info({})", table_name);
  Statement statement(connection, sql);
  std::vector<std::string> columns;
  while (statement.step()) columns.push_back(statement.column_text(1));
  return columns;
}

}  // namespace orvu::db
