/*
 * Performs a three-way merge of one record against the base copy. Case rows first have their
 * content merged by merge_investigation_json. Then every other column of either side is compared
 * with the base: a change made on one side only is taken, and a change on both sides to different
 * values is listed in fields. The merged row starts as the local version, so any column not
 * decided here keeps its local value.
 */
#include "syncimport/field_merge.hpp"

#include <algorithm>
#include <set>

#include "syncfmt/synced_tables.hpp"
#include "syncimport/case_merge.hpp"
#include "syncimport/internal/json_util.hpp"

namespace orvu::syncimport {

namespace {

// Absent, null, an empty text or an empty list.
bool is_empty_value(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    // The text "[]" counts as empty too, covering lists stored as JSON text.
    return text.empty() || text == "[]";
  }
  return v->is_array() && v->empty();
}

}  // namespace

FieldMergeResult merge_changed_record(const syncfmt::SyncTable& table, const nlohmann::json& base,
                                      const nlohmann::json& local, const nlohmann::json& remote,
                                      bool theirs_wins) {
  FieldMergeResult out{local.is_object() ? local : nlohmann::json::object(), {}};
  std::set<std::string> settled;
  if (table.name == "investigations") {
    nlohmann::json decided = merge_investigation_json(base, local, remote, theirs_wins);
    for (auto it = decided.begin(); it != decided.end(); ++it) {
      // Columns decided by the case merge are marked settled and skipped by the column loop.
      out.merged_row[it.key()] = *it;
      settled.insert(it.key());
    }
  }

  const nlohmann::json* local_by = member(local, "changed_by");
  const nlohmann::json* remote_by = member(remote, "changed_by");
  // changed_by follows the remote side only when theirs wins and the two differ; otherwise the
  // local value from the starting copy stays.
  if (theirs_wins && remote_by != nullptr && !json_equal_opt(local_by, remote_by))
    out.merged_row["changed_by"] = *remote_by;

  std::set<std::string> names;  // byte order, no repeats
  for (const nlohmann::json* row : {&local, &remote})
    if (row->is_object())
      for (auto it = row->begin(); it != row->end(); ++it) names.insert(it.key());

  auto kept_local = [&](const std::string& name) {
    if (name == "created_at" || name == "changed_by" || settled.count(name) != 0) return true;
    if (table.ts_column && *table.ts_column == name) return true;
    return std::find(table.local_columns.begin(), table.local_columns.end(), name) !=
           table.local_columns.end();
  };

  for (const std::string& name : names) {
    if (kept_local(name)) continue;
    const nlohmann::json* r = member(remote, name);
    // A column the remote side lacks is never taken from it, even when the base had it.
    if (r == nullptr) continue;
    const nlohmann::json* b = member(base, name);
    const nlohmann::json* l = member(local, name);
    const bool local_changed = !json_equal_opt(l, b);
    const bool remote_changed = !json_equal_opt(r, b);
    if (!remote_changed) continue;
    if (!local_changed) {
      out.merged_row[name] = *r;
      continue;
    }
    // Both sides made the same change, so there is nothing to dispute.
    if (json_equal_opt(l, r)) continue;
    out.fields.push_back(name);
    // Example: base title A, local B, remote C: the title is listed, and with theirs_wins the row
    // gets C, otherwise B stays.
    if (theirs_wins) out.merged_row[name] = *r;
  }
  // A settled column that ends empty where a side had a value: the conflict row keeps both.
  for (const std::string& name : settled) {
    // A settled column left empty while either side had a value is listed as disputed.
    if (!is_empty_value(member(out.merged_row, name))) continue;
    if (is_empty_value(member(local, name)) && is_empty_value(member(remote, name))) continue;
    out.fields.push_back(name);
  }
  std::sort(out.fields.begin(), out.fields.end());
  // Sorting and then removing adjacent repeats leaves each name once, in byte order.
  out.fields.erase(std::unique(out.fields.begin(), out.fields.end()), out.fields.end());
  return out;
}

}  // namespace orvu::syncimport
