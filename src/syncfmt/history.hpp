// This computer's identity as the sync card shows it, its renaming, and a space's sync history
// (the rows that exports, imports and sync runs leave in sync_log).
//
// Thread safety: any worker thread. query_sync_log runs under the caller's guard; the commands
// take the guard only for the query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/machine_identity.hpp"
#include "db/holder.hpp"

namespace orvu::syncfmt {

struct SetMachineNameArgs {
  std::string name;

  static constexpr std::string_view record_name = "SetMachineNameArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("name", &SetMachineNameArgs::name)};
  }
};

struct HistoryArgs {
  std::string org_id;
  std::optional<std::uint32_t> limit;

  static constexpr std::string_view record_name = "HistoryArgs";
  static constexpr auto fields() {
    using R = HistoryArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::optional("limit", &R::limit)};
  }
};

struct SyncLogRow {
  std::string id;
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> peer_machine;
  std::string created_at;
  nlohmann::json report;  // the stored report; null when its text is not JSON

  static constexpr std::string_view record_name = "SyncLogRow";
  static constexpr auto fields() {
    using R = SyncLogRow;
    return std::tuple{json::required("id", &R::id),
                      json::required("kind", &R::kind),
                      json::required("path", &R::path),
                      json::required("peer_machine", &R::peer_machine),
                      json::required("created_at", &R::created_at),
                      json::required("report", &R::report)};
  }
};

inline constexpr std::size_t MACHINE_NAME_MAX_CHARS = 60;

// Newest first; a team space sees its own rows, the personal space also the rows of no space.
std::vector<SyncLogRow> query_sync_log(const db::DbGuard& db, std::string_view space_id,
                                       std::uint32_t limit);

// The identity as {id, name, created_at}.
nlohmann::ordered_json machine_identity_to_json(const core::MachineIdentity& identity);

// The command bodies.
nlohmann::ordered_json sync_machine();
nlohmann::ordered_json sync_set_machine_name(const SetMachineNameArgs& args);
nlohmann::ordered_json sync_history(const HistoryArgs& args);

}  // namespace orvu::syncfmt
