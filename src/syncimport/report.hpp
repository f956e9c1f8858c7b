// ImportReport: the result of one import of a sync folder or unpacked bundle. The preflight
// creates it, every later step adds to it, and the full import closes it. Its JSON form has a
// fixed key order (the answer to the page) and a sorted-key form (the copy in the sync log).
//
// Thread safety: plain data, owned by the one import that fills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_fields.hpp"

namespace orvu::syncimport {

struct BundleInfo {
  std::uint32_t format = 0;
  std::string app_version;
  std::string org_id;
  std::string machine_id;
  std::string machine_name;
  std::string exported_at;

  static constexpr std::string_view record_name = "BundleInfo";
  static constexpr auto fields() {
    using R = BundleInfo;
    return std::tuple{json::required("format", &R::format),
                      json::required("app_version", &R::app_version),
                      json::required("org_id", &R::org_id),
                      json::required("machine_id", &R::machine_id),
                      json::required("machine_name", &R::machine_name),
                      json::required("exported_at", &R::exported_at)};
  }
};

struct TableCounts {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t kept_local = 0;

  static constexpr std::string_view record_name = "TableCounts";
  static constexpr auto fields() {
    using R = TableCounts;
    return std::tuple{
        json::required("inserted", &R::inserted), json::required("updated", &R::updated),
        json::required("unchanged", &R::unchanged), json::required("kept_local", &R::kept_local)};
  }
};

// One incoming change, for the news and the sync screen.
struct ChangeRow {
  std::string kind;  // "A" added, "U" updated, "C" changed on both, "R" removed
  std::string group;
  std::string table;
  std::string id;
  std::string title;
  std::string noun;
  std::string detail;
  std::optional<std::string> machine;  // written as null when absent
  std::optional<std::string> by;
  std::uint64_t findings_added = 0;
  std::map<std::string, std::uint64_t> findings_by;

  static constexpr std::string_view record_name = "ChangeRow";
  static constexpr auto fields() {
    using R = ChangeRow;
    return std::tuple{json::required("kind", &R::kind),
                      json::required("group", &R::group),
                      json::required("table", &R::table),
                      json::required("id", &R::id),
                      json::required("title", &R::title),
                      json::required("noun", &R::noun),
                      json::required("detail", &R::detail),
                      json::optional("machine", &R::machine),
                      json::omit_empty("by", &R::by),
                      json::omit_empty("findings_added", &R::findings_added),
                      json::omit_empty("findings_by", &R::findings_by)};
  }
};

struct ImportReport {
  BundleInfo bundle;
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t skipped_deleted = 0;
  std::uint64_t conflicts = 0;
  std::map<std::string, TableCounts> per_table;
  std::uint64_t tombstones_applied = 0;
  std::uint64_t tombstones_stored = 0;
  std::uint64_t edits_kept_over_delete = 0;
  std::uint64_t documents_copied = 0;
  std::uint64_t figures_copied = 0;
  std::uint64_t attachments_copied = 0;
  std::uint64_t files_present = 0;
  std::uint64_t workspace_added = 0;
  std::uint64_t workspace_updated = 0;
  std::uint64_t workspace_unchanged = 0;
  std::uint64_t workspace_kept_both = 0;
  std::uint64_t workspace_removed = 0;
  std::map<std::string, std::uint64_t> orphans_dropped;
  std::uint64_t waiting_for_space = 0;
  std::uint64_t left_out_of_space = 0;
  std::uint64_t moved_here = 0;
  std::uint64_t members_changed = 0;
  std::uint64_t restores_applied = 0;
  std::map<std::string, std::uint64_t> matched_by_key;
  std::uint64_t merged = 0;
  std::uint64_t references_relaxed = 0;
  std::map<std::string, std::vector<std::string>> dropped_columns;  // columns in order met
  std::vector<std::string> warnings;
  bool changed = false;
  std::vector<ChangeRow> rows;
  std::map<std::string, std::uint64_t> knowledge_by;
  std::uint64_t duration_ms = 0;

  // Working state of the import, never written into JSON.
  std::optional<std::chrono::steady_clock::time_point> started;
  std::map<std::string, std::string> matched_slot_ids;  // incoming slot id -> local slot id
  std::set<std::string> waiting_on;                     // "case:<id>", "space:<id>"

  static constexpr std::string_view record_name = "ImportReport";
  static constexpr auto fields() {
    using R = ImportReport;
    return std::tuple{json::required("bundle", &R::bundle),
                      json::required("inserted", &R::inserted),
                      json::required("updated", &R::updated),
                      json::required("unchanged", &R::unchanged),
                      json::required("kept_local", &R::kept_local),
                      json::required("skipped_deleted", &R::skipped_deleted),
                      json::required("conflicts", &R::conflicts),
                      json::required("per_table", &R::per_table),
                      json::required("tombstones_applied", &R::tombstones_applied),
                      json::required("tombstones_stored", &R::tombstones_stored),
                      json::required("edits_kept_over_delete", &R::edits_kept_over_delete),
                      json::required("documents_copied", &R::documents_copied),
                      json::required("figures_copied", &R::figures_copied),
                      json::required("attachments_copied", &R::attachments_copied),
                      json::required("files_present", &R::files_present),
                      json::required("workspace_added", &R::workspace_added),
                      json::required("workspace_updated", &R::workspace_updated),
                      json::required("workspace_unchanged", &R::workspace_unchanged),
                      json::required("workspace_kept_both", &R::workspace_kept_both),
                      json::required("workspace_removed", &R::workspace_removed),
                      json::required("orphans_dropped", &R::orphans_dropped),
                      json::required("waiting_for_space", &R::waiting_for_space),
                      json::required("left_out_of_space", &R::left_out_of_space),
                      json::required("moved_here", &R::moved_here),
                      json::required("members_changed", &R::members_changed),
                      json::required("restores_applied", &R::restores_applied),
                      json::required("matched_by_key", &R::matched_by_key),
                      json::required("merged", &R::merged),
                      json::required("references_relaxed", &R::references_relaxed),
                      json::required("dropped_columns", &R::dropped_columns),
                      json::required("warnings", &R::warnings),
                      json::required("changed", &R::changed),
                      json::required("rows", &R::rows),
                      json::omit_empty("knowledge_by", &R::knowledge_by),
                      json::required("duration_ms", &R::duration_ms)};
  }
};

// Appends a warning; bytes that are not UTF-8 (a file name from elsewhere) are replaced, so that
// every JSON form of the report can be written.
void add_warning(ImportReport& report, std::string_view text);

// The answer form: keys in the fields() order, maps in ascending key order.
nlohmann::ordered_json import_report_ordered(const ImportReport& report);
// The same content as a generic value whose objects keep their keys sorted: the sync log's copy.
nlohmann::json import_report_json(const ImportReport& report);

// One change row in its fields() form: machine null when absent; by, findings_added and
// findings_by left out when absent, 0 or empty.
nlohmann::ordered_json change_row_json(const ChangeRow& row);
// A stored change row; none when a text key is missing or any key has the wrong type (a count
// must be a non-negative integer).
std::optional<ChangeRow> read_change_row(const nlohmann::json& row);

// Whether the import changed anything here: inserts, updates, applied tombstones, copied files,
// workspace changes, moves and member changes count; nothing else does.
bool report_changed(const ImportReport& report);
// Sets `changed` and `duration_ms` (whole milliseconds since `started`; 0 without it).
void close_report(ImportReport& report);

}  // namespace orvu::syncimport
