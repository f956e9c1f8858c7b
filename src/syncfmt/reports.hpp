// The reports that exports and sync runs leave behind, and their two JSON forms:
//   text form  - the fields in the order declared here; command results and git sync answers;
//   value form - every object's keys in ascending byte order, at every level; what the sync log
//                stores (report_value_form turns one into the other).
// The import report belongs to the import; a sync run carries it as its text form.
//
// Thread safety: plain data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/sync_lock.hpp"
#include "syncfmt/bookkeeping.hpp"

namespace orvu::syncfmt {

struct DocumentToCopy {
  std::string document_id;
  std::filesystem::path source;  // the document's file on this computer
  std::string file_name;         // its name in files/documents/
};
struct AttachmentToCopy {
  std::string session_id;
  std::string attachment_id;
};

struct ExportReport {
  std::uint64_t records = 0;
  std::map<std::string, std::uint64_t> per_table;
  std::uint64_t tombstones = 0;
  std::uint64_t documents = 0;
  std::uint64_t figures = 0;
  std::uint64_t attachments = 0;
  std::uint64_t workspace_files = 0;
  std::uint64_t workspace_removed = 0;
  std::uint64_t stale_removed = 0;
  std::uint64_t slots_pruned = 0;
  std::uint64_t moves = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> missing_files;
  std::string exported_at;
  std::uint64_t duration_ms = 0;

  // Work fields that the stages hand on; never serialised.
  core::MonotonicTime started{};
  std::set<std::string, std::less<>> written_records;  // "records/<table>/<file name>"
  std::vector<SeenMark> seen_marks;
  std::vector<RecordKey> unseen_marks;
  std::vector<RecordKey> carried_tombstones;
  std::vector<DocumentToCopy> document_queue;
  std::vector<AttachmentToCopy> attachment_queue;
  std::string workspace_key;
  std::vector<std::string> known_workspace_paths;

  static constexpr std::string_view record_name = "ExportReport";
  static constexpr auto fields() {
    using R = ExportReport;
    return std::tuple{json::required("records", &R::records),
                      json::required("per_table", &R::per_table),
                      json::required("tombstones", &R::tombstones),
                      json::required("documents", &R::documents),
                      json::required("figures", &R::figures),
                      json::required("attachments", &R::attachments),
                      json::required("workspace_files", &R::workspace_files),
                      json::required("workspace_removed", &R::workspace_removed),
                      json::required("stale_removed", &R::stale_removed),
                      json::required("slots_pruned", &R::slots_pruned),
                      json::required("moves", &R::moves),
                      json::required("bytes", &R::bytes),
                      json::required("missing_files", &R::missing_files),
                      json::required("exported_at", &R::exported_at),
                      json::required("duration_ms", &R::duration_ms)};
  }
};

struct HostMembersReport {
  std::uint64_t listed = 0;
  bool stale = false;
  std::optional<std::string> my_role;
  std::string my_login;

  static constexpr std::string_view record_name = "HostMembersReport";
  static constexpr auto fields() {
    using R = HostMembersReport;
    return std::tuple{json::required("listed", &R::listed), json::required("stale", &R::stale),
                      json::required("my_role", &R::my_role),
                      json::required("my_login", &R::my_login)};
  }
};

struct SyncRunReport {
  std::string mode;
  std::string started_at;
  bool fetched = false;
  std::string merged;
  std::uint64_t conflicts_resolved = 0;
  std::optional<nlohmann::ordered_json> import;  // the import report's text form
  std::optional<ExportReport> export_report;     // key "export"
  bool committed = false;
  std::optional<std::string> commit;
  bool pushed = false;
  bool pull_recommended = false;
  std::vector<std::string> warnings;
  std::uint64_t duration_ms = 0;
  std::optional<HostMembersReport> host_members;  // the key is left out when absent
};

nlohmann::ordered_json export_report_text_form(const ExportReport& report);
nlohmann::ordered_json sync_run_report_text_form(const SyncRunReport& report);
// The same value with the keys of every object in byte order.
nlohmann::json report_value_form(const nlohmann::ordered_json& text_form);

}  // namespace orvu::syncfmt
