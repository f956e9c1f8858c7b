/*
 * Each command first resolves a connected space: the space guard, the signed-in folder and its git
 * config. A missing config throws the given text. It then runs a sync through the runner, reads
 * the status, or writes the automatic-sync flag.
 */
#include "gitsync/sync_commands.hpp"

#include <atomic>
#include <thread>

#include "core/app_data.hpp"
#include "db/spaces.hpp"
#include "gitsync/runner.hpp"
#include "gitsync/status.hpp"
#include "gitsync/texts.hpp"
#include "hosts/git_config.hpp"

namespace orvu::gitsync {

namespace {

// With the default 1000 ms pause, 61 runs wait about a minute for another sync to finish.
constexpr int SYNC_NOW_RUNS = 61;
// Atomic because tests may change the pause while a sync thread reads it.
std::atomic<std::int64_t> pause_ms{1000};

struct SpaceAndConfig {
  core::SpaceFolder folder;
  hosts::GitConfig config;
};

SpaceAndConfig connected_space(std::string_view space_id, std::string_view missing_text) {
  db::space_guard(space_id);
  SpaceAndConfig out;
  out.folder = db::signed_in_space_dir(core::app_data_dir(), space_id);
  auto config = hosts::read_git_config(out.folder.dir);
  if (!config) throw AppError::other(std::string(missing_text));
  out.config = std::move(*config);
  return out;
}

}  // namespace

std::string git_sync_now(const SpaceArgs& args, core::CallContext& call) {
  const SpaceAndConfig space = connected_space(args.org_id, texts::SYNC_IS_OFF);
  // Clears any retry wait before running, so a user-asked sync is not held back.
  nudge_space_sync(args.org_id);
  const syncfmt::SyncRunReport report = await_blocking_result(texts::SYNC_TASK_FAILED, [&] {
    // An already-running error sleeps and retries; any other error is rethrown at once. Example:
    // runs 1 to 60 each hit already-running and sleep, and the 61st rethrows.
    for (int run = 1;; ++run) {
      try {
        return run_space_sync(call.shell, space.folder, space.config, SyncMode::Sync);
      } catch (const AppError& e) {
        if (run >= SYNC_NOW_RUNS || !is_already_running_error(e)) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms.load()));
    }
  });
  return json_text(syncfmt::sync_run_report_text_form(report));
}

std::string git_sync_status_now(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  return json_text(sync_status_json(space_sync_status(args.org_id)));
}

std::string git_sync_set_auto(const AutoArgs& args, core::CallContext& call) {
  SpaceAndConfig space = connected_space(args.org_id, texts::SYNC_IS_OFF);
  space.config.auto_sync = args.auto_sync;
  hosts::git_sync_write_config(space.folder.dir, space.config);
  // Only switching automatic sync on nudges the team pass. The same status is both emitted and
  // returned.
  if (args.auto_sync) set_auto_nudge(args.org_id);
  const SyncStatus status = space_sync_status(args.org_id);
  emit_sync_status(call.shell, status);
  return json_text(sync_status_json(status));
}

void set_sync_now_pause_for_testing(std::optional<std::chrono::milliseconds> pause) {
  // nullopt restores the 1000 ms default.
  pause_ms.store(pause ? pause->count() : 1000);
}

}  // namespace orvu::gitsync
