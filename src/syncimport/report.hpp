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
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::syncimport {

struct BundleInfo {
  std::uint32_t format = 0;
  std::string app_version;
  std::string org_id;
  std::string machine_id;
  std::string machine_name;
  std::string exported_at;
};

struct TableCounts {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t kept_local = 0;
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
  std::optional<std::string> machine;                // written as null when absent
  std::optional<std::string> by;                     // left out when absent
  std::uint64_t findings_added = 0;                  // left out when 0
  std::map<std::string, std::uint64_t> findings_by;  // left out when empty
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
  std::map<std::string, std::uint64_t> knowledge_by;  // left out when empty
  std::uint64_t duration_ms = 0;

  // Working state of the import, never written into JSON.
  std::optional<std::chrono::steady_clock::time_point> started;
  std::map<std::string, std::string> matched_slot_ids;  // incoming slot id -> local slot id
  std::set<std::string> waiting_on;                     // "case:<id>", "space:<id>"
};

// Appends a warning; bytes that are not UTF-8 (a file name from elsewhere) are replaced, so that
// every JSON form of the report can be written.
void add_warning(ImportReport& report, std::string_view text);

// The answer form: keys in the report's field order, maps in ascending key order.
nlohmann::ordered_json import_report_ordered(const ImportReport& report);
// The same content as a generic value whose objects keep their keys sorted: the sync log's copy.
nlohmann::json import_report_json(const ImportReport& report);

// One change row: machine null when absent; by, findings_added and findings_by left out when
// absent, 0 or empty.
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
