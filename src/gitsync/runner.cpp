/*
 * Runs one sync of one space with the work around the cycle: the gates, a token for web addresses,
 * the process-wide running slot kept in the registry, a syncing status, the cycle under the global
 * sync lock through the hosts' refusal handling, then the sync log, an error class with its retry
 * wait, the registry outcome and a final status. SlotClaim frees the slot on every exit after a
 * claim, and LockedCycle checks a team space's membership again once the lock is held. A
 * membership failure skips the log and the remembered outcome; an already-running failure skips
 * both as well but still sends a status.
 */
#include "gitsync/runner.hpp"

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/clock.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/status.hpp"
#include "gitsync/sync_log.hpp"
#include "gitsync/texts.hpp"
#include "hosts/refusal.hpp"
#include "hosts/renewal.hpp"

namespace orvu::gitsync {

namespace {

// record_sync_outcome sets retry_after to the time of the failure plus the class's wait, e.g. an
// "offline" failure at time T waits until T + 600 s, an "attention" one until T + 3600 s.
constexpr SyncErrorClass RETRY{"retry", std::chrono::seconds(600)};
constexpr SyncErrorClass OFFLINE{"offline", std::chrono::seconds(600)};
constexpr SyncErrorClass ATTENTION{"attention", std::chrono::seconds(3600)};

// The slot is released on every path that follows a claim, exceptions included.
class SlotClaim {
 public:
  explicit SlotClaim(std::string space_id) : space_id_(std::move(space_id)) {}
  ~SlotClaim() { release(); }
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  // Releasing is idempotent: held_ is false after the first call, so the explicit releases in
  // run_space_sync and the destructor never free the slot twice.
  void release() {
    if (held_) release_sync_slot(space_id_);
    held_ = false;
  }

 private:
  std::string space_id_;
  bool held_ = true;
};

// One locked run of the cycle; the hosts' refusal rules call it once or twice.
class LockedCycle : public hosts::SyncCycle {
 public:
  LockedCycle(SyncJob job, bool membership_test)
      : job_(std::move(job)), membership_test_(membership_test) {}

  // The lock guard lives for the whole cycle; for a team space the membership is checked again
  // while the lock is held, so the cycle only runs while both hold.
  void run(const std::optional<std::string>& token) override {
    job_.token = token;
    core::SyncLockGuard lock = core::sync_try_lock();
    if (membership_test_ && !is_my_space(job_.space_id))
      throw AppError::other(core::NOT_YOUR_SPACE_TEXT);
    result_ = run_cycle(job_);
  }
  std::optional<SyncCycleResult>& result() { return result_; }

 private:
  SyncJob job_;
  bool membership_test_;
  std::optional<SyncCycleResult> result_;
};

// True only when the report's import is a JSON object whose "changed" member is the boolean true;
// a missing import, another JSON type or a non-boolean member all give false.
bool import_changed(const syncfmt::SyncRunReport& report) {
  if (!report.import || !report.import->is_object()) return false;
  auto it = report.import->find("changed");
  return it != report.import->end() && it->is_boolean() && it->get<bool>();
}

// Sends the space's current status with only the changed flag overridden.
void send_status(shell::Shell* shell, std::string_view space_id, bool changed) {
  SyncStatus status = space_sync_status(space_id);
  status.changed = changed;
  emit_sync_status(shell, status);
}

}  // namespace

// Matching runs on the lower-cased text and in this order: a text containing "sign-in still works"
// is "retry" even if it also names the network; then any network word gives "offline"; anything
// else is "attention". E.g. "Connection reset" lowers to "connection reset" and is offline.
SyncErrorClass classify_sync_error(std::string_view error_text) {
  const std::string lower = core::ascii_lower(error_text);
  if (lower.find("sign-in still works") != std::string::npos) return RETRY;
  for (std::string_view word : {"could not reach", "resolve", "timed out", "connection", "network"})
    if (lower.find(word) != std::string::npos) return OFFLINE;
  return ATTENTION;
}

// One slot for the whole process: a claim fails while any space, this one included, holds it.
bool claim_sync_slot(std::string_view space_id) {
  auto registry = core::registry_lock();
  if (registry->running) return false;
  registry->running = std::string(space_id);
  return true;
}

// Clears the slot only while this space holds it, so a release for a space that never got the slot
// leaves another space's claim in place.
void release_sync_slot(std::string_view space_id) {
  auto registry = core::registry_lock();
  if (registry->running && *registry->running == space_id) registry->running.reset();
}

// Membership means space_role finds any role for the signed-in person; only an AppError is turned
// into false here.
bool is_my_space(std::string_view space_id) {
  const auto person = core::registry_context();
  if (!person) return false;
  try {
    return db::run_with_database(
        [&](const db::DbGuard& db) { return db::space_role(db, space_id, *person).has_value(); });
  } catch (const AppError&) {
    return false;
  }
}

// An exact match on the displayed text, whereas the already-running test below matches a
// substring, so that text may sit inside a longer message.
bool is_not_my_space_error(const AppError& error) {
  return error.display() == core::NOT_YOUR_SPACE_TEXT;
}

bool is_already_running_error(const AppError& error) {
  return error.display().find(texts::ALREADY_RUNNING) != std::string::npos;
}

// Both clocks are read before the registry lock: last_attempt and retry_after use monotonic time,
// last_sync_at the ISO wall time. A missing error text is stored as empty.
void record_sync_outcome(std::string_view space_id,
                         const std::optional<SyncErrorClass>& error_class,
                         const std::optional<std::string>& error_text) {
  const core::MonotonicTime now = mono_now();
  const std::string now_text = core::now_iso();
  auto registry = core::registry_lock();
  core::SpaceSyncState& state = registry->state_of(space_id);
  state.last_attempt = now;
  if (!error_class) {
    state.last_sync_at = now_text;
    state.last_error.reset();
    state.retry_after.reset();
    return;
  }
  const std::string text = error_text.value_or("");
  // Only the "offline" class rewords the text through OFFLINE_ERROR; "retry" and "attention" keep
  // it as given.
  state.last_error =
      error_class->name == OFFLINE.name ? fmt::format(texts::OFFLINE_ERROR, text) : text;
  state.retry_after = now + error_class->wait;
}

// Checked in this order, so a rejected token is reported before a started-over repository, and
// both before an open join choice.
void check_run_gates(const core::SpaceFolder& folder, const hosts::GitConfig& config) {
  if (config.token_rejected_at) throw AppError::other(std::string(texts::TOKEN_REJECTED));
  if (config.reset_by)
    throw AppError::other(
        fmt::format(texts::STARTED_OVER_GATE, texts::STARTED_OVER_PREFIX, *config.reset_by));
  check_join_choice(folder.dir);
}

syncfmt::SyncRunReport run_space_sync(shell::Shell* shell, const core::SpaceFolder& folder,
                                      const hosts::GitConfig& config, SyncMode mode) {
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::MachineIdentity machine = core::machine_identity(app_dir);
  check_run_gates(folder, config);
  std::optional<std::string> token;
  // Any address beginning with "http" in any letter case, https included, needs a freshly
  // refreshed token.
  const bool web = core::ascii_lower(config.remote).starts_with("http");
  if (web) {
    token = hosts::repo_token_refreshed(app_dir, config.remote);
    if (!token) throw AppError::other(std::string(texts::RUNNER_NO_TOKEN));
  }
  const std::string& space_id = folder.space_id;
  // The slot is claimed only after the gates and the token, so those failures never hold it;
  // SlotClaim then frees it if the membership check below throws.
  if (!claim_sync_slot(space_id)) throw AppError::other(core::SYNC_RUNNING_TEXT);
  SlotClaim slot(space_id);
  if (folder.is_team && !is_my_space(space_id)) throw AppError::other(core::NOT_YOUR_SPACE_TEXT);

  {
    SyncStatus syncing = space_sync_status(space_id);
    syncing.state = "syncing";
    syncing.text = std::string(texts::SYNCING);
    syncing.changed = false;
    emit_sync_status(shell, syncing);
  }

  LockedCycle cycle(make_sync_job(app_dir, folder, config, machine, mode, token, shell),
                    folder.is_team);
  std::optional<AppError> error;
  try {
    // The address check runs inside the try, so its failure is logged, classed and remembered like
    // a cycle error.
    check_sync_url(config.remote);
    error = hosts::run_with_refusal_diagnosis(app_dir, folder.dir, cycle);
  } catch (const AppError& e) {
    error = e;
  }

  // A membership failure frees the slot and resets the shown status, but writes nothing to the log
  // or the registry outcome.
  if (error && is_not_my_space_error(*error)) {
    slot.release();
    send_status(shell, space_id, false);
    throw *error;
  }
  // An error carrying the already-running text is neither logged nor recorded, so the space's
  // remembered outcome stays as it was.
  const bool keep_trace = !(error && is_already_running_error(*error));
  const std::string mode_name(sync_mode_name(mode));
  if (keep_trace) {
    const syncfmt::SyncRunReport* report = error ? nullptr : &cycle.result()->report;
    log_sync_run(space_id, config.remote, mode_name, !error,
                 run_outcome_value(report, error ? &*error : nullptr));
  }
  std::optional<SyncErrorClass> error_class;
  std::optional<std::string> error_text;
  if (error) {
    error_text = error->display();
    error_class = classify_sync_error(*error_text);
  } else if (cycle.result()->unsent_error) {
    // The commit stayed on this computer: not a good sync, whatever the report says.
    error_text = *cycle.result()->unsent_error;
    error_class = OFFLINE;
  }
  // The slot is freed before the outcome is recorded and the status sent, so neither waits on the
  // slot.
  slot.release();
  if (keep_trace) record_sync_outcome(space_id, error_class, error_text);
  // The && stops the empty result of a failed run from being read; the changed flag is set only
  // for a run without error whose import reports a change.
  send_status(shell, space_id, !error && import_changed(cycle.result()->report));
  if (error) throw *error;
  return std::move(cycle.result()->report);
}

}  // namespace orvu::gitsync
