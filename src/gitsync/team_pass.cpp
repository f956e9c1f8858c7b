/*
 * Runs one background pass over the signed-in person's team spaces. settle_leaves first finishes
 * pending leaves, then check_due_syncs syncs each space that is due and refreshes the status of
 * the rest. A marker file in a space's sync folder records a leave. settle_one compares that
 * marker with the database row and the repository's member file, then either removes the space's
 * sync setup or reactivates the membership. A process-wide map postpones failed leaves for ten
 * minutes, and the registry's per-space state, read under its lock, decides when a sync is due.
 */
#include "gitsync/team_pass.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/clock.hpp"
#include "gitsync/members.hpp"
#include "gitsync/runner.hpp"
#include "gitsync/status.hpp"
#include "gitsync/texts.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/leave.hpp"
#include "hosts/renewal.hpp"
#include "hosts/team_spaces.hpp"
#include "shell/shell.hpp"
#include "syncfmt/description_files.hpp"

namespace orvu::gitsync {

namespace {

// Team organizations the person (?1) belongs to. When a space_host_me row exists it decides alone,
// and it counts only with a non-null role; only without such a row does an active space_members
// row count. Rows are sorted by id, so spaces are visited in ascending id order.
constexpr std::string_view USER_TEAM_SPACES_SQL =
    "SELECT o.id FROM organizations o WHERE o.kind = 'team' AND (\n"
    "           EXISTS (SELECT 1 FROM space_host_me h WHERE h.space_id = o.id AND h.user_id = ?1 "
    "AND h.role IS NOT NULL)\n"
    "           OR (NOT EXISTS (SELECT 1 FROM space_host_me h WHERE h.space_id = o.id AND "
    "h.user_id = ?1)\n"
    "               AND EXISTS (SELECT 1 FROM space_members m WHERE m.space_id = o.id AND "
    "m.user_id = ?1 AND m.status = 'active')))\n"
    "         ORDER BY o.id";

// How long settle_leaves skips a leave that ended Failed or Unchecked before it tries that leave
// again.
constexpr auto LEAVE_RETRY = std::chrono::seconds(600);
// Compared against whole seconds with '>', so each wait is one second longer than written: a
// never-attempted space is due from 20 s after the registry was made, and a resync from 300 s
// after the last attempt.
constexpr auto FIRST_SYNC_AFTER = std::chrono::seconds(19);
constexpr auto RESYNC_AFTER = std::chrono::seconds(299);
// An attempt less than 60 whole seconds ago blocks a change-driven sync: 59.9 s truncates to 59
// and blocks, while 60 s does not.
constexpr auto RECENT_ATTEMPT = std::chrono::seconds(60);
// Waiting changes must be this many milliseconds old before they make a space due, measured on the
// wall clock from the newest change.
constexpr std::int64_t SETTLE_MS = 120'000;

// Guards leave_deadlines, which each pass reads and writes and which tests clear.
std::mutex deadlines_mutex;
// Maps a space id to the monotonic time before which its leave is not retried; std::less<> allows
// lookup without building a string. An entry goes away when its leave settles as Left or Back.
std::map<std::string, core::MonotonicTime, std::less<>> leave_deadlines;

// Left: the member file says removed. Back: the membership was reactivated. Failed: a database
// step threw. Unchecked: the address check or the member-file read threw. Stale: the marker had no
// matching recorded leave and was deleted.
enum class LeaveOutcome { Left, Back, Failed, Unchecked, Stale };

// Everything settle_one needs, gathered before the sync lock is taken: the folder, the git
// configuration if there is one, and a token only for http addresses.
struct LeavingSpace {
  core::SpaceFolder folder;
  std::optional<hosts::GitConfig> config;
  std::optional<std::string> token;
};

// An event held back until the sync lock is released; event views one of the static event-name
// constants.
struct SettledLeave {
  std::string_view event;
  SpaceLeftEvent payload;
};

// Truncates toward zero, and goes negative when to is before from, which the due checks test
// separately.
std::int64_t whole_seconds(core::MonotonicTime from, core::MonotonicTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Errors are ignored; a marker that cannot be removed is simply found again on the next pass.
void remove_marker(const std::filesystem::path& marker) {
  std::error_code ec;
  std::filesystem::remove(marker, ec);
}

// Returns the uuid-named folders under the team-spaces folder that hold a leave marker, sorted by
// name. symlink_status counts even a dangling link as present. A status error leaves the folder
// out, and an iteration error ends the scan with what was found so far.
std::vector<std::string> spaces_with_leave_marker(const std::filesystem::path& app_dir) {
  std::vector<std::string> names;
  const auto dir = app_dir / core::SYNC_DIR_NAME / core::TEAM_SPACES_DIR_NAME;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code exists_ec;
    if (core::is_uuid(name) &&
        std::filesystem::symlink_status(it->path() / hosts::LEAVING_MARKER_FILE, exists_ec)
                .type() != std::filesystem::file_type::not_found &&
        !exists_ec)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the person's membership row only when it records a removal at exactly the marker's time;
// any other status or time gives nullopt. Database errors propagate as AppError.
std::optional<hosts::MembershipRow> recorded_leave(std::string_view space_id,
                                                   std::string_view person, std::string_view at) {
  auto row = db::run_with_database([&](const db::DbGuard& db) {
    return hosts::team_spaces().membership_row(db, space_id, person);
  });
  if (!row || row->status != "removed" || row->left_at != at) return std::nullopt;
  return row;
}

// The marker holds the leave time and, optionally, the person, who defaults to the signed-in one.
// The recorded leave is checked before and again after the member files are read, so a row that
// changed during that read is not acted on. A removed member file takes the space off this
// computer. Anything else, including no git configuration or no file for the person, reactivates
// the membership.
LeaveOutcome settle_one(const std::filesystem::path& app_dir, const LeavingSpace& space,
                        const std::string& signed_in, SpaceLeftEvent& event) {
  const std::filesystem::path marker = space.folder.dir / hosts::LEAVING_MARKER_FILE;
  const auto lines = hosts::read_text_file_opt(marker);
  // A missing or unreadable marker cannot be matched to a row, so it is dropped as stale.
  if (!lines) {
    remove_marker(marker);
    return LeaveOutcome::Stale;
  }
  event.space_id = space.folder.space_id;
  event.at = lines->first;
  event.person = lines->second.value_or(signed_in);

  std::optional<hosts::MembershipRow> row;
  try {
    row = recorded_leave(event.space_id, event.person, event.at);
  } catch (const AppError&) {
    return LeaveOutcome::Failed;
  }
  if (!row) {
    remove_marker(marker);
    return LeaveOutcome::Stale;
  }
  std::optional<syncfmt::MemberFile> member;
  // Without a git configuration no member file is read, so the leave is undone below.
  if (space.config) {
    try {
      // The token goes out only to an address that passes the sync's own check.
      check_sync_url(space.config->remote);
      for (syncfmt::MemberFile& file :
           read_member_files(space.folder.dir, *space.config, space.token))
        if (file.user_id == event.person) {
          member = std::move(file);
          break;
        }
    } catch (const AppError&) {
      return LeaveOutcome::Unchecked;
    }
  }
  try {
    row = recorded_leave(event.space_id, event.person, event.at);
  } catch (const AppError&) {
    return LeaveOutcome::Failed;
  }
  if (!row) {
    remove_marker(marker);
    return LeaveOutcome::Stale;
  }
  // The marker goes first, so a failing cleanup is not retried. The leave still counts as Left,
  // with shared_computer forced to false.
  if (member && member->status == "removed") {
    remove_marker(marker);
    try {
      event.shared_computer = hosts::remove_space_sync_setup(app_dir, event.space_id, event.person);
    } catch (const AppError& e) {
      log::warn(texts::TEAM_LEAVE_LOG_TARGET, texts::LEAVE_DATA_LEFT, e.display());
      event.shared_computer = false;
    }
    return LeaveOutcome::Left;
  }
  // The role falls back to the row's role, then to member. An active member file overrides it only
  // with owner or member, so any other role text there is ignored.
  std::string role = row->role.value_or("member");
  if (member && member->status == "active" && (member->role == "owner" || member->role == "member"))
    role = member->role;
  try {
    db::run_with_database([&](const db::DbGuard& db) {
      hosts::team_spaces().reactivate_space_member(db, event.space_id, event.person, role,
                                                   event.at);
    });
  } catch (const AppError&) {
    return LeaveOutcome::Failed;
  }
  // The marker is kept until reactivation succeeds, so a Failed outcome leaves it in place for the
  // retry.
  remove_marker(marker);
  event.shared_computer = false;
  return LeaveOutcome::Back;
}

// Markers whose retry deadline is still after pass_start are skipped. The configuration read and
// token refresh happen before the sync lock is taken. If the lock is already held, the function
// returns and every marker waits for the next pass. Events are emitted only after the lock's scope
// closes.
void settle_leaves(shell::Shell* shell, const std::filesystem::path& app_dir,
                   const std::string& person, core::MonotonicTime pass_start) {
  std::vector<std::string> names = spaces_with_leave_marker(app_dir);
  {
    std::lock_guard lock(deadlines_mutex);
    std::erase_if(names, [&](const std::string& name) {
      auto it = leave_deadlines.find(name);
      return it != leave_deadlines.end() && it->second > pass_start;
    });
  }
  if (names.empty()) return;
  std::vector<LeavingSpace> spaces;
  for (const std::string& name : names) {
    LeavingSpace space;
    space.folder = core::space_sync_dir(app_dir, name, true);
    space.config = hosts::read_git_config(space.folder.dir);
    // Only http addresses get a token; other addresses are read without one.
    if (space.config && hosts::is_http_url(space.config->remote))
      space.token = hosts::repo_token_refreshed(app_dir, space.config->remote);
    spaces.push_back(std::move(space));
  }
  std::vector<SettledLeave> settled;
  {
    std::optional<core::SyncLockGuard> lock;
    try {
      // sync_try_lock does not wait; it throws AppError when another sync holds the lock.
      lock.emplace(core::sync_try_lock());
    } catch (const AppError&) {
      return;
    }
    for (const LeavingSpace& space : spaces) {
      SpaceLeftEvent event;
      const LeaveOutcome outcome = settle_one(app_dir, space, person, event);
      const std::string& id = space.folder.space_id;
      if (outcome == LeaveOutcome::Left || outcome == LeaveOutcome::Back) {
        {
          std::lock_guard deadlines(deadlines_mutex);
          leave_deadlines.erase(id);
        }
        settled.push_back(
            {outcome == LeaveOutcome::Left ? texts::SPACE_LEFT_EVENT : texts::SPACE_BACK_EVENT,
             std::move(event)});
      } else if (outcome == LeaveOutcome::Failed || outcome == LeaveOutcome::Unchecked) {
        // Failed and Unchecked postpone the space by LEAVE_RETRY from now. Stale needs no entry
        // because its marker is already gone.
        std::lock_guard deadlines(deadlines_mutex);
        leave_deadlines[id] = mono_now() + LEAVE_RETRY;
      }
    }
  }
  for (const SettledLeave& leave : settled) {
    if (shell != nullptr) {
      try {
        // An emit failure is swallowed so the remaining events and status refreshes still go out.
        shell->emit(leave.event, nlohmann::json(json::write(leave.payload)));
      } catch (const std::exception&) {
      }
    }
    // Runs even without a shell, so the nudge for the next sync is still set.
    refresh_status_after_leave(shell, leave.payload.space_id);
  }
}

void refresh_status(shell::Shell* shell, std::string_view space_id) {
  emit_sync_status(shell, space_sync_status(space_id));
}

// Automatic sync needs auto_sync on, no recorded token rejection and no reset_by.
bool auto_allowed(const hosts::GitConfig& config) {
  return config.auto_sync && !config.token_rejected_at && !config.reset_by;
}

// A space without a configuration, or not allowed to sync automatically, only gets a status
// refresh. Time is checked first under the registry lock, because due_by_time may consume a nudge.
// Pending changes are counted outside the lock, then the state is copied again under it. Sync
// errors are swallowed so one space cannot stop the rest.
void check_due_syncs(shell::Shell* shell, const std::filesystem::path& app_dir,
                     const std::string& person) {
  for (const core::SpaceFolder& folder : user_team_spaces(app_dir, person)) {
    const auto config = hosts::read_git_config(folder.dir);
    if (!config) {
      refresh_status(shell, folder.space_id);
      continue;
    }
    bool due = false;
    if (auto_allowed(*config)) {
      {
        auto registry = core::registry_lock();
        const core::MonotonicTime created = registry->created;
        due = due_by_time(registry->state_of(folder.space_id), created, mono_now());
      }
      if (!due) {
        // A failed count leaves counts empty, which due_by_changes treats as not due.
        std::optional<syncfmt::PendingCounts> counts;
        try {
          counts = db::run_with_database([&](const db::DbGuard& db) {
            return syncfmt::space_pending_counts(db, folder.space_id, app_dir, config->include);
          });
        } catch (const AppError&) {
        }
        core::SpaceSyncState state;
        {
          auto registry = core::registry_lock();
          state = registry->state_of(folder.space_id);
        }
        due = due_by_changes(counts, core::now_ms(), state, mono_now());
      }
    }
    if (due) {
      try {
        run_space_sync(shell, folder, *config, SyncMode::Sync);
      } catch (const AppError&) {
      }
    } else {
      refresh_status(shell, folder.space_id);
    }
  }
}

}  // namespace

// The database ids are filtered to the spaces that have a sync configuration here, keeping the
// query's ascending order; a folder that cannot be resolved is skipped.
std::vector<core::SpaceFolder> user_team_spaces(const std::filesystem::path& app_data_dir,
                                                const std::string& person) {
  std::vector<std::string> ids;
  try {
    ids = db::run_with_database([&](const db::DbGuard& db) {
      std::vector<std::string> out;
      db::Statement st(db, USER_TEAM_SPACES_SQL);
      st.bind(1, person);
      while (st.step()) out.push_back(st.column_text(0));
      return out;
    });
  } catch (const AppError&) {
    return {};
  }
  const std::vector<std::string> connected = hosts::list_sync_spaces(app_data_dir);
  const std::set<std::string, std::less<>> with_config(connected.begin(), connected.end());
  std::vector<core::SpaceFolder> spaces;
  for (const std::string& id : ids) {
    if (!with_config.contains(id)) continue;
    try {
      spaces.push_back(core::space_sync_dir(app_data_dir, id, true));
    } catch (const AppError&) {
    }
  }
  return spaces;
}

// A nudge wins over everything else and also clears retry_after. Example: last attempt at t and
// now at t+299.5 s gives 299, so not due; t+300 s gives 300, so due. A now earlier than the
// reference time is never due.
bool due_by_time(core::SpaceSyncState& state, core::MonotonicTime created,
                 core::MonotonicTime now) {
  if (state.nudge) {
    state.nudge = false;
    state.retry_after.reset();
    return true;
  }
  if (state.retry_after && *state.retry_after > now) return false;
  if (state.last_attempt)
    return now >= *state.last_attempt &&
           whole_seconds(*state.last_attempt, now) > RESYNC_AFTER.count();
  return now >= created && whole_seconds(created, now) > FIRST_SYNC_AFTER.count();
}

// Example: newest change at 1,000,000 ms and now at 1,100,000 ms gives 100,000 < 120,000, so not
// due yet. An unparseable last_change is ignored. A now earlier than last_attempt counts as a
// recent attempt.
bool due_by_changes(const std::optional<syncfmt::PendingCounts>& counts, std::int64_t now_ms,
                    const core::SpaceSyncState& state, core::MonotonicTime now) {
  if (!counts || counts->pending == 0) return false;
  if (counts->last_change)
    if (auto at = core::parse_time_ms(*counts->last_change); at && now_ms - *at < SETTLE_MS)
      return false;
  const bool recent_attempt =
      state.last_attempt && (now < *state.last_attempt ||
                             whole_seconds(*state.last_attempt, now) < RECENT_ATTEMPT.count());
  const bool waiting = state.retry_after && *state.retry_after > now;
  return !recent_attempt && !waiting;
}

// The nudge makes due_by_time report the space due on the next pass; changed is set on the emitted
// status.
void refresh_status_after_leave(shell::Shell* shell, std::string_view space_id) {
  set_auto_nudge(space_id);
  SyncStatus status = space_sync_status(space_id);
  status.changed = true;
  emit_sync_status(shell, status);
}

// Nothing runs without an app data folder or a signed-in person in the registry's context.
// pass_start is taken once, before settling, so every deadline is compared against one moment.
void team_pass(shell::Shell* shell) {
  const auto app_dir = core::resolve_app_data_dir();
  if (!app_dir) return;
  std::optional<std::string> person;
  {
    auto registry = core::registry_lock();
    person = registry->context;
  }
  if (!person) return;
  const core::MonotonicTime pass_start = mono_now();
  settle_leaves(shell, *app_dir, *person, pass_start);
  check_due_syncs(shell, *app_dir, *person);
}

void clear_leave_deadlines_for_testing() {
  std::lock_guard lock(deadlines_mutex);
  leave_deadlines.clear();
}

}  // namespace orvu::gitsync
