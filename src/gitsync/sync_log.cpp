/*
 * Builds the report value of a finished sync run and stores the run as a sync_log row of kind
 * "sync". A logging failure never reaches the run.
 */
#include "gitsync/sync_log.hpp"

#include "db/sync_log.hpp"

namespace orvu::gitsync {

// A report takes precedence over an error. If converting the report throws, the value is null, and
// with neither a report nor an error the error text is empty.
nlohmann::json run_outcome_value(const syncfmt::SyncRunReport* report, const AppError* error) {
  if (report != nullptr) {
    try {
      return syncfmt::report_value_form(syncfmt::sync_run_report_text_form(*report));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return nlohmann::json{{"error", error != nullptr ? error->display() : std::string()}};
}

// Every failure, the guard included, is swallowed, so logging cannot turn a finished run into a
// failed one.
void log_sync_run(std::string_view space_id, std::string_view remote, std::string_view mode,
                  bool ok, nlohmann::json report) {
  // nlohmann::json keeps its keys sorted, at every level.
  nlohmann::json row{{"mode", mode}, {"ok", ok}, {"report", std::move(report)}};
  try {
    db::run_with_database([&](const db::DbGuard& db) {
      db::insert_sync_log(db, space_id, "sync", remote, std::nullopt, nlohmann::ordered_json(row));
    });
  } catch (const std::exception&) {
  }
}

}  // namespace orvu::gitsync
