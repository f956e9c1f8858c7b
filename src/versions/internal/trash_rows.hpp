// Trash rows as the trash list and the trash restore read them, and the choice of what comes
// back together with a record.
//
// Thread safety: the functions taking a DbGuard run on the connection the caller's guard holds;
// the others are pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/statement.hpp"

namespace orvu::db {
class DbGuard;
}

namespace orvu::versions {

struct TrashRow {
  std::string table_name;
  std::string record_id;
  nlohmann::json row;  // always an object
  std::string deleted_at;
  std::optional<std::string> machine_id;
};

// Runs a statement whose columns are table_name, record_id, row_json, deleted_at, machine_id,
// with the parameters bound by position. Rows whose row_json is no JSON object are left out.
std::vector<TrashRow> query_deleted_entries(const db::DbGuard& db, std::string_view sql,
                                            const std::vector<db::SqlValue>& params);

// The member's text when it is a string that is neither empty nor only white space; as stored,
// not trimmed.
std::optional<std::string> row_text_field(const nlohmann::json& row, std::string_view name);

// The trash rows of one table near a deletion, the newest row per record.
using NearRows = std::function<std::vector<TrashRow>(std::string_view table)>;

// What went with the chosen row: a manual's pieces of knowledge, a node's links, a case's child
// cases (parents before children, generation by generation) and case links; in that order.
std::vector<TrashRow> companions(const TrashRow& chosen, const NearRows& near);

}  // namespace orvu::versions
