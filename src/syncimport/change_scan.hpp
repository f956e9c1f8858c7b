// The incoming change scan: before a git sync imports a space's merged sync folder, what that
// import is going to change here, record by record and file by file, by the import's own rules.
// It writes nothing (no row, no file, no sync_seen mark); its rows go into the sync's report and
// the preview of waiting changes.
//
// Thread safety: runs on the caller's thread under the caller's database guard; takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/holder.hpp"
#include "syncimport/report.hpp"

namespace orvu::syncimport {

class Source;
struct ImportContext;

struct ChangeScan {
  std::vector<ChangeRow> rows;  // in news_group_order
  std::map<std::string, std::uint64_t> detail_counts;
  std::uint64_t orphans_left_out = 0;
};

inline constexpr std::size_t REPORT_ROW_LIMIT = 300;

// All or nothing: the first failing read (manifest, listing, file, query) is thrown.
ChangeScan scan_incoming_changes(const db::DbGuard& db, const Source& source,
                                 const ImportContext& context);

// The sync's use of a scan: every added kb_nodes row with a `by` counts for that person's
// knowledge_by; documents and cases first, then the rest, at most 300 rows replace the report's.
void keep_scan_in_report(const ChangeScan& scan, ImportReport& report);

}  // namespace orvu::syncimport
