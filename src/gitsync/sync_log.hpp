// The sync_log row that every sync run leaves: kind "sync", the repository address as path, and
// {"mode", "ok", "report"} with every object's keys in ascending byte order; the report is the
// run report, or {"error": text} for a failed run.
//
// Thread safety: takes the database guard itself; the caller must not hold it.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::gitsync {

// The "report" value of a run.
nlohmann::json run_outcome_value(const syncfmt::SyncRunReport* report, const AppError* error);

// Inserts the row; a guard or insert failure is dropped.
void log_sync_run(std::string_view space_id, std::string_view remote, std::string_view mode,
                  bool ok, nlohmann::json report);

}  // namespace orvu::gitsync
