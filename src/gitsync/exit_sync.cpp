/*
 * Picks the spaces that still have something to push when the app exits, and runs those pushes on
 * background threads. exit_sync_item keeps a space only when its config allows auto sync and it
 * has pending changes or unsent commits. spawn_exit_sync_thread starts a watcher thread, which
 * starts a detached worker and waits on the worker's promise for at most limit_ms. It then closes
 * the window whether or not the worker has finished.
 */
#include "gitsync/exit_sync.hpp"

#include <atomic>
#include <future>
#include <thread>

#include "db/holder.hpp"
#include "gitsync/runner.hpp"
#include "shell/shell.hpp"
#include "syncfmt/pending_counts.hpp"

namespace orvu::gitsync {

namespace {

// Wait limit in milliseconds, 20 seconds by default; atomic so tests can change it while a watcher
// reads it.
std::atomic<std::int64_t> limit_ms{20'000};

void exit_sync_worker(shell::Shell* shell, const std::vector<ExitSyncItem>& items,
                      std::promise<void> done) {
  for (const ExitSyncItem& item : items) {
    try {
      // Spaces are pushed one after another in the order given.
      run_space_sync(shell, item.folder, item.config, SyncMode::Push);
    } catch (const AppError&) {
      // The runner recorded the failure; the next space still goes.
    }
  }
  done.set_value();
}

}  // namespace

std::optional<ExitSyncItem> exit_sync_item(const core::SpaceFolder& folder,
                                           const std::filesystem::path& app_data_dir) {
  auto config = hosts::read_git_config(folder.dir);
  // A space is skipped when it has no config, auto sync is off, its token was rejected, or it has
  // been reset.
  if (!config || !config->auto_sync || config->token_rejected_at || config->reset_by)
    return std::nullopt;
  std::uint64_t pending = 0;
  // A failing count also skips the space rather than holding up exit.
  try {
    pending = db::run_with_database([&](const db::DbGuard& db) {
      return syncfmt::space_pending_counts(db, folder.space_id, app_data_dir, config->include)
          .pending;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A commit whose push failed earlier still has to go out.
  if (pending == 0 && !head_ahead_of_remote(folder.dir, config->branch)) return std::nullopt;
  return ExitSyncItem{folder, std::move(*config)};
}

void spawn_exit_sync_thread(shell::Shell& shell, std::string window,
                            std::vector<ExitSyncItem> items) {
  std::thread([shell = &shell, window = std::move(window), items = std::move(items)]() mutable {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    try {
      std::thread([shell, items = std::move(items), done = std::move(done)]() mutable {
        exit_sync_worker(shell, items, std::move(done));
      }).detach();
    } catch (const std::system_error&) {
      // No worker: the promise is gone, so the wait below ends at once.
    }
    // The worker stays detached and may still be running when the window is closed.
    finished.wait_for(std::chrono::milliseconds(limit_ms.load()));
    shell->close_window(window);
  }).detach();
}

void set_exit_sync_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  // None restores the 20-second default.
  limit_ms.store(limit ? limit->count() : 20'000);
}

}  // namespace orvu::gitsync
