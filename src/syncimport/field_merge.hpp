// The field merge of a record changed on both computers: the two versions merged column by
// column against the base copy, naming the columns that both sides edited differently.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncimport {

struct FieldMergeResult {
  nlohmann::json merged_row;
  // Columns both sides changed to different values, ascending byte order; empty: every edit kept.
  std::vector<std::string> fields;
};

// Cases have their content lists merged item by item first. The table's timestamp column,
// "created_at", "changed_by" and its user and local-path columns keep their local value
// ("changed_by" takes the remote one when theirs_wins).
FieldMergeResult merge_changed_record(const syncfmt::SyncTable& table, const nlohmann::json& base,
                                      const nlohmann::json& local, const nlohmann::json& remote,
                                      bool theirs_wins);

}  // namespace orvu::syncimport
