// One sync cycle of one space: open (or create) the space's working repository, commit what an
// interrupted run left, fetch the space's branch, merge it taking the remote's side of
// conflicting files, import what arrived, export the local state, commit and push, pulling once
// more when the push was refused. How much of this one call does is chosen by its SyncMode.
//
// The cycle decides nothing about whether a space may sync: callers check the configuration,
// sign-in, address and membership, and hold the global sync lock for the whole call. All
// database work goes through the job's runner, which takes the guard for one piece at a time.
//
// Files in the space folder that carry state from run to run ("markers"):
//   repo/            the working repository
//   base-commit      where this computer's history and the remote's last met
//   import-pending   the database has not yet taken in everything since that base
//   no-base          the database never imported this repository
//   waiting          what the last import left aside for a case or space not here yet
//
// Thread safety: blocking; run it on the blocking pool with the sync lock held. Nothing is kept
// in memory between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine_identity.hpp"
#include "core/spaces.hpp"
#include "hosts/git_config.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/export_files.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::gitsync {

// The byte value is what callers pass around; the report carries the name.
enum class SyncMode : std::uint8_t { Fetch = 0, Pull = 1, Push = 2, Sync = 3 };

// "fetch", "pull", "push", "sync".
std::string_view sync_mode_name(SyncMode mode);
// The mode of an exact name (case and length); none for any other text.
std::optional<SyncMode> sync_mode_from_name(std::string_view name);

// Runs one piece of database work under the guard; the work's AppError comes back unchanged.
// The work must not call the runner again (that fails at once as nested access).
using DatabaseRunner = syncfmt::DatabaseRunner;
// The process-wide database through its guard ("DB not initialized" while empty).
DatabaseRunner database_runner();
// The commit the base-commit marker of the space folder names (40 hex); none when absent.
std::optional<std::string> read_base_commit(const std::filesystem::path& space_dir);

// Everything one run needs; the caller owns it and lends it for the call.
struct SyncJob {
  std::optional<std::string> token;  // the git password for the configured https remote only
  std::filesystem::path data_dir;
  std::string space_id;
  std::string app_version;
  DatabaseRunner run_db;
  // "git:fetch", "git:merge", "git:commit", "git:push" (always 0 of 1), plus the import's and
  // the export's own phases. Called on the run's thread; must not block for long.
  syncfmt::ProgressFn progress;
  core::SpaceFolder folder;
  hosts::GitConfig config;
  core::MachineIdentity machine;
  SyncMode mode = SyncMode::Sync;
  bool force_import = false;
};

// What a run that did not throw gives back.
struct SyncCycleResult {
  syncfmt::SyncRunReport report;
  // Set when the run made or holds commits the remote does not have because the push (and the
  // push after the re-pull) failed: the text of both failures. Such a run is not a good sync;
  // the runner records it as an offline failure, while the report stays as it is.
  std::optional<std::string> unsent_error;
};

// AppError with the texts of the repository, network, merge, import and export steps.
SyncCycleResult run_sync_cycle(const SyncJob& job);

// The export stages of a sync into the working folder, with the document hashes backfilled first.
// `complete` writes the whole state into a tree that starts from nothing (a start-over): no
// stale-file removal, no tombstones, no bookkeeping. AppError of the first failing stage.
syncfmt::ExportReport export_space_state(const SyncJob& job, const std::filesystem::path& workdir,
                                         bool complete);

// True when the space's repository has a HEAD commit that the remote-tracking branch does not
// contain (or there is no remote-tracking branch): commits this computer has not sent yet.
// False when there is no repository or no commit. Never fails; opens the repository read-only
// and touches no network.
bool head_ahead_of_remote(const std::filesystem::path& space_dir, std::string_view branch);

}  // namespace orvu::gitsync
