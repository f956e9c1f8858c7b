/*
 * Runs background upkeep for the life of the process: one purge of expired copies and their figure
 * folders, then a pass after every interval, by default the team pass. Each posted task holds a
 * shared pointer to the Scheduler, which keeps it alive while work is pending. The next wait is
 * armed only when a pass ends, and the atomic flag allows one start per process until a test
 * clears it.
 */
#include "gitsync/scheduler.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/safe_names.hpp"
#include "db/holder.hpp"
#include "gitsync/team_pass.hpp"
#include "syncfmt/layout.hpp"
#include "versions/trash.hpp"

namespace orvu::gitsync {

namespace {

std::atomic<bool> scheduler_started{false};
std::mutex settings_mutex;
// Guarded by settings_mutex; read once per start.
std::optional<SchedulerSettings> test_settings;

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  Scheduler(shell::Shell* shell, SchedulerSettings settings)
      : shell_(shell), settings_(std::move(settings)) {}

  void start() {
    core::Runtime::instance().post([self = shared_from_this()] {
      purge_old_copies();
      self->arm();
    });
  }

 private:
  void arm() {
    // Asked before each wait, so a test whose keep_going turns false ends the chain after the pass
    // in progress.
    if (settings_.keep_going && !settings_.keep_going()) return;
    // The pass runs on the pool, and the next sleep starts after it.
    core::Runtime::instance().post_after(settings_.interval, [self = shared_from_this()] {
      // Any std::exception from a pass is dropped, so one failing pass does not end the chain; arm
      // runs afterwards either way.
      try {
        if (self->settings_.pass)
          self->settings_.pass(self->shell_);
        else
          team_pass(self->shell_);
      } catch (const std::exception&) {
      }
      self->arm();
    });
  }

  shell::Shell* shell_;
  SchedulerSettings settings_;
};

}  // namespace

// A database failure returns an empty list before any folder is touched; only ids that are safe
// file names become folders under LOCAL_FIGURES_DIR, and a folder counts as removed only when
// remove_all deleted something without error.
std::vector<std::filesystem::path> purge_old_copies() {
  std::vector<std::string> gone;
  try {
    gone = db::run_with_database(
        [](const db::DbGuard& db) { return versions::purge_expired_copies(db); });
  } catch (const std::exception&) {
    return {};
  }
  const auto app_dir = core::resolve_app_data_dir();
  if (!app_dir) return {};
  std::vector<std::filesystem::path> removed;
  for (const std::string& id : gone) {
    if (!core::is_safe_file_name(id)) continue;
    const auto folder = *app_dir / syncfmt::LOCAL_FIGURES_DIR / id;
    std::error_code ec;
    if (std::filesystem::remove_all(folder, ec) > 0 && !ec) removed.push_back(folder);
  }
  return removed;
}

bool start_sync_scheduler(shell::Shell* shell) {
  // exchange returns the previous value, so of concurrent callers exactly one sees false and
  // starts a scheduler.
  if (scheduler_started.exchange(true)) return false;
  SchedulerSettings settings;
  {
    std::lock_guard lock(settings_mutex);
    if (test_settings) settings = *test_settings;
  }
  std::make_shared<Scheduler>(shell, std::move(settings))->start();
  return true;
}

void set_scheduler_for_testing(std::optional<SchedulerSettings> settings) {
  std::lock_guard lock(settings_mutex);
  test_settings = std::move(settings);
  // Clearing the flag lets a later start_sync_scheduler start another scheduler; one already
  // running keeps going.
  scheduler_started.store(false);
}

}  // namespace orvu::gitsync
