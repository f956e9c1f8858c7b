/*
 * Implements the pure record rules: timestamps turned into milliseconds with 0 for missing or
 * unreadable text, a column comparison that skips the user columns, and the choice between
 * inserting, leaving, taking or keeping a record.
 */
#include "syncimport/decision.hpp"

#include <algorithm>

#include "core/time_text.hpp"
#include "syncimport/internal/json_util.hpp"

namespace orvu::syncimport {

std::int64_t time_or_zero(std::string_view text) {
  return core::parse_time_ms(text).value_or(0);
}

std::int64_t time_or_zero(const std::optional<std::string>& text) {
  return text ? time_or_zero(std::string_view(*text)) : 0;
}

RowsEqual rows_equal(const nlohmann::json* local, const nlohmann::json& incoming,
                     const std::vector<std::string>& columns,
                     std::span<const std::string_view> user_columns) {
  if (local == nullptr) return RowsEqual::NoLocalRow;
  for (const std::string& name : columns) {
    // Listed user columns are skipped, so rows that differ only there count as equal.
    if (std::find(user_columns.begin(), user_columns.end(), name) != user_columns.end()) continue;
    if (!json_equal_opt(member(*local, name), member(incoming, name))) return RowsEqual::Different;
  }
  return RowsEqual::Equal;
}

RecordDecision decide_record(bool has_ts_column, bool local_exists, bool equal,
                             const std::optional<std::string>& incoming_ts,
                             const std::optional<std::string>& local_ts,
                             const std::optional<std::string>& seen_ts) {
  if (!local_exists) return {RecordOutcome::Insert, false};
  // Without a timestamp column nothing can pick a winner, so a differing row is left as it is.
  if (equal || !has_ts_column) return {RecordOutcome::Unchanged, false};
  const std::int64_t theirs = time_or_zero(incoming_ts);
  const std::int64_t yours = time_or_zero(local_ts);
  // Example: incoming 12:00, local 11:00, seen 11:00: theirs wins with no copy, since the local
  // row is the shared version; with local at 11:30 a copy is kept.
  if (theirs > yours) return {RecordOutcome::TakeTheirs, local_ts != seen_ts};
  // A tie always keeps a copy of the local version.
  if (theirs == yours) return {RecordOutcome::TakeTheirs, true};
  return {RecordOutcome::KeepYours, incoming_ts != seen_ts};
}

}  // namespace orvu::syncimport
