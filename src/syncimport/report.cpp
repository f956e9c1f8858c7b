/*
 * Turns import reports into JSON and stored change rows back into structs. json::write serialises
 * the ordered form from the fields() tables. sorted_copy copies that recursively into a generic
 * value whose objects keep their keys sorted, passing every text, keys included, through
 * utf8_lossy. close_report fills the two derived fields once the counters are final.
 * read_change_row gives none instead of throwing.
 */
#include "syncimport/report.hpp"

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace orvu::syncimport {

namespace {

// The sync log's copy: keys sorted, and texts made valid UTF-8 (a title or file name from
// another computer may not be), so that the copy can always be written.
nlohmann::json sorted_copy(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it)
        out[core::utf8_lossy(it.key())] = sorted_copy(*it);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(sorted_copy(e));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return core::utf8_lossy(v.get_ref<const std::string&>());
    default:
      // Numbers, booleans and null are copied unchanged.
      return nlohmann::json(v);
  }
}

}  // namespace

nlohmann::ordered_json change_row_json(const ChangeRow& row) {
  return json::write(row);
}

nlohmann::ordered_json import_report_ordered(const ImportReport& report) {
  return json::write(report);
}

nlohmann::json import_report_json(const ImportReport& report) {
  // Made from the answer form, so that the two cannot disagree.
  return sorted_copy(import_report_ordered(report));
}

void add_warning(ImportReport& report, std::string_view text) {
  report.warnings.push_back(core::utf8_lossy(text));
}

bool report_changed(const ImportReport& r) {
  // Only these counters make a report changed. A report with just unchanged = 5, or with conflicts
  // and warnings, stays unchanged.
  const std::uint64_t sum = r.inserted + r.updated + r.tombstones_applied + r.documents_copied +
                            r.figures_copied + r.attachments_copied + r.workspace_added +
                            r.workspace_updated + r.workspace_kept_both + r.workspace_removed +
                            r.moved_here + r.members_changed;
  return sum != 0;
}

void close_report(ImportReport& report) {
  report.changed = report_changed(report);
  // Reset first, so a report with no start time reads 0 rather than an earlier value.
  report.duration_ms = 0;
  if (report.started) {
    // The elapsed time is cut to whole milliseconds, so 1.9 ms is recorded as 1.
    auto elapsed = std::chrono::steady_clock::now() - *report.started;
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
}

std::optional<ChangeRow> read_change_row(const nlohmann::json& row) {
  // A non-object yields none before reading is tried. Any ReadError from a missing or mistyped key
  // also becomes none.
  if (!row.is_object()) return std::nullopt;
  try {
    return json::read<ChangeRow>(row);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace orvu::syncimport
