#include "syncimport/report.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace orvu::syncimport {

namespace {

using ojson = nlohmann::ordered_json;

template <class V>
ojson sorted_map(const std::map<std::string, V>& m) {
  ojson out = ojson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

nlohmann::ordered_json change_row_json(const ChangeRow& row) {
  ojson out = ojson::object();
  out["kind"] = row.kind;
  out["group"] = row.group;
  out["table"] = row.table;
  out["id"] = row.id;
  out["title"] = row.title;
  out["noun"] = row.noun;
  out["detail"] = row.detail;
  out["machine"] = row.machine ? ojson(*row.machine) : ojson(nullptr);
  if (row.by) out["by"] = *row.by;
  if (row.findings_added != 0) out["findings_added"] = row.findings_added;
  if (!row.findings_by.empty()) out["findings_by"] = sorted_map(row.findings_by);
  return out;
}

ojson import_report_ordered(const ImportReport& r) {
  ojson out = ojson::object();
  ojson bundle = ojson::object();
  bundle["format"] = r.bundle.format;
  bundle["app_version"] = r.bundle.app_version;
  bundle["org_id"] = r.bundle.org_id;
  bundle["machine_id"] = r.bundle.machine_id;
  bundle["machine_name"] = r.bundle.machine_name;
  bundle["exported_at"] = r.bundle.exported_at;
  out["bundle"] = std::move(bundle);
  out["inserted"] = r.inserted;
  out["updated"] = r.updated;
  out["unchanged"] = r.unchanged;
  out["kept_local"] = r.kept_local;
  out["skipped_deleted"] = r.skipped_deleted;
  out["conflicts"] = r.conflicts;
  ojson per_table = ojson::object();
  for (const auto& [table, c] : r.per_table) {
    ojson counts = ojson::object();
    counts["inserted"] = c.inserted;
    counts["updated"] = c.updated;
    counts["unchanged"] = c.unchanged;
    counts["kept_local"] = c.kept_local;
    per_table[table] = std::move(counts);
  }
  out["per_table"] = std::move(per_table);
  out["tombstones_applied"] = r.tombstones_applied;
  out["tombstones_stored"] = r.tombstones_stored;
  out["edits_kept_over_delete"] = r.edits_kept_over_delete;
  out["documents_copied"] = r.documents_copied;
  out["figures_copied"] = r.figures_copied;
  out["attachments_copied"] = r.attachments_copied;
  out["files_present"] = r.files_present;
  out["workspace_added"] = r.workspace_added;
  out["workspace_updated"] = r.workspace_updated;
  out["workspace_unchanged"] = r.workspace_unchanged;
  out["workspace_kept_both"] = r.workspace_kept_both;
  out["workspace_removed"] = r.workspace_removed;
  out["orphans_dropped"] = sorted_map(r.orphans_dropped);
  out["waiting_for_space"] = r.waiting_for_space;
  out["left_out_of_space"] = r.left_out_of_space;
  out["moved_here"] = r.moved_here;
  out["members_changed"] = r.members_changed;
  out["restores_applied"] = r.restores_applied;
  out["matched_by_key"] = sorted_map(r.matched_by_key);
  out["merged"] = r.merged;
  out["references_relaxed"] = r.references_relaxed;
  ojson dropped = ojson::object();
  for (const auto& [table, columns] : r.dropped_columns) dropped[table] = columns;
  out["dropped_columns"] = std::move(dropped);
  out["warnings"] = r.warnings;
  out["changed"] = r.changed;
  ojson rows = ojson::array();
  for (const ChangeRow& row : r.rows) rows.push_back(change_row_json(row));
  out["rows"] = std::move(rows);
  if (!r.knowledge_by.empty()) out["knowledge_by"] = sorted_map(r.knowledge_by);
  out["duration_ms"] = r.duration_ms;
  return out;
}

nlohmann::json import_report_json(const ImportReport& report) {
  // One builder for both forms, so that they cannot disagree.
  return nlohmann::json::parse(
      import_report_ordered(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void add_warning(ImportReport& report, std::string_view text) {
  report.warnings.push_back(core::utf8_lossy(text));
}

bool report_changed(const ImportReport& r) {
  const std::uint64_t sum = r.inserted + r.updated + r.tombstones_applied + r.documents_copied +
                            r.figures_copied + r.attachments_copied + r.workspace_added +
                            r.workspace_updated + r.workspace_kept_both + r.workspace_removed +
                            r.moved_here + r.members_changed;
  return sum != 0;
}

void close_report(ImportReport& report) {
  report.changed = report_changed(report);
  report.duration_ms = 0;
  if (report.started) {
    auto elapsed = std::chrono::steady_clock::now() - *report.started;
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
}

namespace {

std::optional<std::uint64_t> count_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<ChangeRow> read_change_row(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  ChangeRow row;
  const std::pair<const char*, std::string*> texts[] = {
      {"kind", &row.kind},   {"group", &row.group}, {"table", &row.table},  {"id", &row.id},
      {"title", &row.title}, {"noun", &row.noun},   {"detail", &row.detail}};
  for (const auto& [key, out] : texts) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  const std::pair<const char*, std::optional<std::string>*> optional_texts[] = {
      {"machine", &row.machine}, {"by", &row.by}};
  for (const auto& [key, out] : optional_texts) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = v.find("findings_added"); it != v.end()) {
    auto n = count_value(*it);
    if (!n) return std::nullopt;
    row.findings_added = *n;
  }
  if (auto it = v.find("findings_by"); it != v.end()) {
    if (!it->is_object()) return std::nullopt;
    for (auto f = it->begin(); f != it->end(); ++f) {
      auto n = count_value(*f);
      if (!n) return std::nullopt;
      row.findings_by[f.key()] = *n;
    }
  }
  return row;
}

}  // namespace orvu::syncimport
