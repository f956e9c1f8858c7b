// The team pass: the background work for the signed-in person's team spaces, run by the
// scheduler every 30 seconds. It first settles the spaces the person is leaving (the repository's
// member file says "removed": the space comes off this computer and the page hears "space-left";
// otherwise the leave is undone and it hears "space-back"), then syncs each team space that is due
// and refreshes the status of the others.
//
// Thread safety: blocking; one pass at a time (the scheduler waits for each). While settling it
// holds the global sync lock, taken without waiting; events go out after it is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "syncfmt/pending_counts.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

struct SpaceLeftEvent {
  std::string space_id;
  std::string person;
  std::string at;
  bool shared_computer = false;

  static constexpr std::string_view record_name = "SpaceLeftEvent";
  static constexpr auto fields() {
    using R = SpaceLeftEvent;
    return std::tuple{json::required("space_id", &R::space_id),
                      json::required("person", &R::person), json::required("at", &R::at),
                      json::required("shared_computer", &R::shared_computer)};
  }
};

// The person's team spaces that have a git configuration here, in ascending id order; a database
// failure gives none.
std::vector<core::SpaceFolder> user_team_spaces(const std::filesystem::path& app_data_dir,
                                                const std::string& person);

// Due by time: a nudge (used up, with the retry wait), else no retry wait ahead and more than
// 299 s since the last attempt, or, never attempted, more than 19 s since the registry was made.
bool due_by_time(core::SpaceSyncState& state, core::MonotonicTime created, core::MonotonicTime now);
// Due by waiting changes: some, the newest at least 120 s old, no attempt in the last 60 s and no
// retry wait ahead. No count (it failed) is not due.
bool due_by_changes(const std::optional<syncfmt::PendingCounts>& counts, std::int64_t now_ms,
                    const core::SpaceSyncState& state, core::MonotonicTime now);

// The space's status with `changed` set, after a nudge.
void refresh_status_after_leave(shell::Shell* shell, std::string_view space_id);

void team_pass(shell::Shell* shell);

// Forgets every postponed leave (tests start each case afresh).
void clear_leave_deadlines_for_testing();

}  // namespace orvu::gitsync
