// The record decision: what becomes of an incoming record that meets (or does not meet) a local
// row with the same key, and when the losing version is kept as a conflict copy. The pure rules
// are here; carrying a decision out on the database is in record_apply.hpp.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::syncimport {

// Numbered as stored.
enum class RecordOutcome { Insert = 0, Unchanged = 1, TakeTheirs = 2, KeepYours = 3 };

struct RecordDecision {
  RecordOutcome outcome = RecordOutcome::Insert;
  // Keep the losing version as a sync_conflicts row; meaningful for TakeTheirs and KeepYours.
  bool conflict_copy = false;
  bool operator==(const RecordDecision&) const = default;
};

enum class RowsEqual { NoLocalRow, Equal, Different };

// Compares the listed columns (the incoming row's keys that the local table has), skipping the
// user and local-path columns, with the kind-aware JSON equality.
RowsEqual rows_equal(const nlohmann::json* local, const nlohmann::json& incoming,
                     const std::vector<std::string>& columns,
                     std::span<const std::string_view> user_columns);

// Timestamps are compared as milliseconds (absent or unreadable: 0). A tie goes to the incoming
// version with a copy of the local one; a copy of the loser is kept unless the loser is exactly
// the version both computers last shared (its timestamp text equals the seen one).
RecordDecision decide_record(bool has_ts_column, bool local_exists, bool equal,
                             const std::optional<std::string>& incoming_ts,
                             const std::optional<std::string>& local_ts,
                             const std::optional<std::string>& seen_ts);

// parse_time_ms with none counting as 0.
std::int64_t time_or_zero(const std::optional<std::string>& text);
std::int64_t time_or_zero(std::string_view text);
inline std::int64_t time_or_zero(const std::string& text) {
  return time_or_zero(std::string_view(text));
}
inline std::int64_t time_or_zero(const char* text) {
  return time_or_zero(std::string_view(text));
}

}  // namespace orvu::syncimport
