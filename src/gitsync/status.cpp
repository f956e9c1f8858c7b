/*
 * Works out each space's sync status and sends it, along with sync progress, to the shell.
 * space_sync_status reads the space's memory from the sync registry under short registry locks.
 * When that memory has no last sync, it falls back to the sync_log and stores the result back. It
 * then counts waiting changes and things to decide in one database run and picks a state by a
 * fixed order of precedence. emit_sync_status keeps the serialized status as the space's last one
 * and sends it only when something calls for it. The duplicate-group counter is a process-wide
 * function behind its own mutex.
 */
#include "gitsync/status.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/cycle.hpp"
#include "gitsync/texts.hpp"
#include "hosts/git_config.hpp"
#include "shell/shell.hpp"
#include "syncfmt/pending_counts.hpp"

namespace orvu::gitsync {

namespace {

// A sync or push run that could not push kept its commit here: it was no good sync.
constexpr std::string_view LAST_GOOD_SYNC_SQL =
    "SELECT created_at FROM sync_log WHERE kind = 'sync' AND json_extract(report_json, '$.ok') = 1 "
    "AND NOT (json_extract(report_json, '$.mode') IN ('push', 'sync') AND "
    "coalesce(json_extract(report_json, '$.report.pushed'), 1) = 0) "
    "AND (space_id = ?1 OR (space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE "
    "o_.id = ?1 AND o_.kind = 'team'))) ORDER BY created_at DESC LIMIT 1";
// Counts unresolved conflicts with the same space filter as the last-good-sync query. Rows without
// a space_id count too, unless the id belongs to a team organization, so a personal space also
// picks up unscoped rows.
constexpr std::string_view OPEN_CONFLICTS_SQL =
    "SELECT count(*) FROM sync_conflicts WHERE resolved_at IS NULL AND (space_id = ?1 OR (space_id "
    "IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = "
    "'team')))";

// Guards only duplicate_counter. Readers copy the function out under this lock and call the copy
// without holding it.
std::mutex counter_mutex;
DuplicateGroupCounter duplicate_counter;

// A plain substring test, not a word match: "token" also matches "tokens". The caller lowers the
// text first, so the words must be given in lowercase.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

std::string lower(std::string_view text) {
  return core::ascii_lower(text);
}

// Picks the newest matching row by created_at. It gives nullopt both when no row matches and when
// the database run throws AppError, so callers cannot tell the two apart.
std::optional<std::string> last_good_sync_from_log(std::string_view space_id) {
  try {
    return db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::string> {
      db::Statement st(db, LAST_GOOD_SYNC_SQL);
      st.bind(1, space_id);
      if (!st.step()) return std::nullopt;
      return st.column_optional_text(0);
    });
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// The copy lets a concurrent set_duplicate_group_counter replace the function without touching the
// one running here. No installed counter, or an AppError from it, gives 0.
std::uint64_t duplicate_groups(const db::DbGuard& db, const std::string& space_id) {
  DuplicateGroupCounter counter;
  {
    std::lock_guard lock(counter_mutex);
    counter = duplicate_counter;
  }
  if (!counter) return 0;
  try {
    return counter(db, space_id);
  } catch (const AppError&) {
    return 0;
  }
}

// pending counts unsent changes; to_decide is open conflicts plus duplicate groups.
struct Counts {
  std::uint64_t pending = 0;
  std::uint64_t to_decide = 0;
};

// Any AppError from the database run gives zero counts, which keeps space_sync_status from failing
// on database problems.
Counts space_counts(const std::filesystem::path& app_dir, const std::string& space_id,
                    const hosts::GitConfig& config) {
  try {
    return db::run_with_database([&](const db::DbGuard& db) {
      Counts c;
      c.pending = syncfmt::space_pending_counts(db, space_id, app_dir, config.include).pending;
      db::Statement st(db, OPEN_CONFLICTS_SQL);
      st.bind(1, space_id);
      // A query that yields no row counts as 0 conflicts.
      const std::uint64_t conflicts = st.step() ? static_cast<std::uint64_t>(st.column_int(0)) : 0;
      c.to_decide = conflicts + duplicate_groups(db, space_id);
      return c;
    });
  } catch (const AppError&) {
    return Counts{};
  }
}

}  // namespace

SyncStatus status_off(std::string_view space_id, std::optional<std::string> last_sync,
                      bool auto_sync) {
  SyncStatus s;
  s.space_id = std::string(space_id);
  s.state = "off";
  s.text = std::string(texts::OFF);
  s.last_sync_at = std::move(last_sync);
  s.auto_sync = auto_sync;
  return s;
}

// Any state not listed, "idle" included, gives the up-to-date headline. For "attention", the
// sign-in text is chosen when the lowered error contains a credential word. For example,
// "Authentication failed" lowers to "authentication failed", which matches "authentication".
std::string status_headline(std::string_view state, std::uint64_t pending, std::uint64_t to_decide,
                            const std::optional<std::string>& last_error) {
  if (state == "off") return std::string(texts::OFF);
  if (state == "syncing") return std::string(texts::SYNCING);
  if (state == "decide") return fmt::format(texts::TO_DECIDE, to_decide);
  if (state == "attention") {
    const bool signin = last_error && contains_any(lower(*last_error), {"sign-in", "credential",
                                                                        "authentication", "token"});
    return std::string(signin ? texts::NEEDS_SIGNIN : texts::NEEDS_ATTENTION);
  }
  if (state == "pending") return fmt::format(texts::WAITING, pending);
  if (state == "offline") return fmt::format(texts::OFFLINE_WAITING, pending);
  return std::string(texts::UP_TO_DATE);
}

SyncStatus space_sync_status(std::string_view space_id) {
  const auto app_dir = core::resolve_app_data_dir();
  // With no app data folder or no signed-in space folder, the status is off, with no last sync and
  // automatic sync shown as off.
  if (!app_dir) return status_off(space_id, std::nullopt, false);
  core::SpaceFolder folder;
  try {
    folder = db::signed_in_space_dir(*app_dir, space_id);
  } catch (const AppError&) {
    return status_off(space_id, std::nullopt, false);
  }
  const std::optional<hosts::GitConfig> config = hosts::read_git_config(folder.dir);

  bool signed_in = false;
  bool syncing = false;
  std::optional<std::string> last_sync;
  std::optional<std::string> last_error;
  {
    // All registry reads happen in one short lock, released before any database work, since the
    // registry lock and the database guard are never held together.
    auto registry = core::registry_lock();
    signed_in = registry->context.has_value();
    syncing = registry->running && *registry->running == space_id;
    const core::SpaceSyncState& state = registry->state_of(space_id);
    last_sync = state.last_sync_at;
    last_error = state.last_error;
  }
  // The log result is written back only if the slot is still empty, so a value another thread
  // stored meanwhile wins. The database read itself runs outside the registry lock.
  if (!last_sync) {
    last_sync = last_good_sync_from_log(space_id);
    if (last_sync) {
      auto registry = core::registry_lock();
      core::SpaceSyncState& state = registry->state_of(space_id);
      if (!state.last_sync_at) state.last_sync_at = last_sync;
    }
  }
  // Without a config the space is off with auto shown false. When signed out it is off too, but
  // keeps the configured auto flag.
  if (!config) return status_off(space_id, last_sync, false);
  if (!signed_in) return status_off(space_id, last_sync, config->auto_sync);

  Counts counts = space_counts(*app_dir, folder.space_id, *config);
  // A commit whose push failed is as unsent as a change not yet exported.
  if (head_ahead_of_remote(folder.dir, config->branch)) counts.pending += 1;

  // An error mentioning "sign-in still works" is treated as a retry rather than a failure: the
  // state becomes decide or pending, and the error is hidden.
  const bool retry_case =
      last_error && lower(*last_error).find("sign-in still works") != std::string::npos;
  // Precedence runs: syncing, reset_by, rejected token, retry case, any other error, things to
  // decide, waiting changes, idle. Example: no reset, no rejected token, and last error "Could not
  // reach host" lowers to contain "could not reach", giving "offline".
  std::string state;
  if (syncing)
    state = "syncing";
  else if (config->reset_by)
    state = "decide";
  else if (config->token_rejected_at)
    state = "attention";
  else if (retry_case)
    state = counts.to_decide > 0 ? "decide" : "pending";
  else if (last_error)
    state =
        contains_any(lower(*last_error), {"could not reach", "offline"}) ? "offline" : "attention";
  else if (counts.to_decide > 0)
    state = "decide";
  else if (counts.pending > 0)
    state = "pending";
  else
    state = "idle";

  // A rejected token with no recorded error still shows an error, the token-rejected text, so the
  // attention state has something to explain it.
  std::optional<std::string> shown_error;
  if (retry_case)
    shown_error = std::nullopt;
  else if (config->token_rejected_at && !last_error)
    shown_error = std::string(texts::TOKEN_REJECTED);
  else
    shown_error = last_error;

  SyncStatus s;
  s.space_id = std::string(space_id);
  s.state = state;
  // reset_by sets the headline even when the state is "syncing", since the started-over choice
  // takes priority over every other headline.
  if (config->reset_by)
    s.text = fmt::format(texts::STARTED_OVER_CHOOSE, *config->reset_by);
  else if (retry_case && state == "pending")
    s.text = std::string(texts::RETRYING);
  else
    s.text = status_headline(state, counts.pending, counts.to_decide, shown_error);
  s.pending = counts.pending;
  s.last_sync_at = last_sync;
  s.last_error = shown_error;
  s.to_decide = counts.to_decide;
  // Left false here; refresh_space_status sets it to force an emit.
  s.changed = false;
  s.auto_sync = config->auto_sync;
  return s;
}

nlohmann::ordered_json sync_status_json(const SyncStatus& status) {
  return json::write(status);
}

// If serializing fails, nothing is remembered or sent.
void emit_sync_status(shell::Shell* shell, const SyncStatus& status) {
  nlohmann::ordered_json payload;
  std::string text;
  try {
    payload = sync_status_json(status);
    text = payload.dump();
  } catch (const std::exception&) {
    return;
  }
  bool differs = true;
  {
    auto registry = core::registry_lock();
    core::SpaceSyncState& state = registry->state_of(status.space_id);
    // Compares the whole JSON text, so a change in any field, last_sync_at included, counts as
    // different. last_status is updated even when nothing is sent or the shell is null.
    differs = !state.last_status || *state.last_status != text;
    state.last_status = text;
  }
  // An unchanged status is still sent while syncing, so each step of a running sync reaches the
  // page.
  if (!differs && !status.changed && status.state != "syncing") return;
  if (shell == nullptr) return;
  try {
    shell->emit(texts::SYNC_STATUS_EVENT, nlohmann::json(payload));
  } catch (const std::exception&) {
  }
}

syncfmt::ProgressFn sync_progress_emitter(shell::Shell* shell) {
  return [shell](std::string_view phase, std::uint64_t current, std::uint64_t total) {
    if (shell == nullptr) return;
    try {
      // A plain json object: its keys go out sorted ("current", "phase", "total").
      shell->emit(texts::SYNC_PROGRESS_EVENT,
                  nlohmann::json{{"phase", phase}, {"current", current}, {"total", total}});
    } catch (const std::exception&) {
    }
  };
}

// The registry is cleared first so that space_sync_status, called next, already sees the cleared
// error and the new last sync time.
void refresh_space_status(shell::Shell* shell, std::string_view space_id) {
  {
    auto registry = core::registry_lock();
    core::SpaceSyncState& state = registry->state_of(space_id);
    state.last_error.reset();
    state.retry_after.reset();
    state.last_sync_at = core::now_iso();
    state.nudge = true;
  }
  SyncStatus status = space_sync_status(space_id);
  status.changed = true;
  emit_sync_status(shell, status);
}

void set_auto_nudge(std::string_view space_id) {
  auto registry = core::registry_lock();
  registry->state_of(space_id).nudge = true;
}

// Clearing nudge here stops the team pass from running a second sync for a nudge this user-asked
// sync already covers.
void nudge_space_sync(std::string_view space_id) {
  auto registry = core::registry_lock();
  core::SpaceSyncState& state = registry->state_of(space_id);
  state.retry_after.reset();
  state.nudge = false;
}

void set_duplicate_group_counter(DuplicateGroupCounter counter) {
  std::lock_guard lock(counter_mutex);
  duplicate_counter = std::move(counter);
}

}  // namespace orvu::gitsync
