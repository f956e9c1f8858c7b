/*
 * Checks a sync address, builds the SyncJob that sync paths run, and runs a one-off sync of a
 * space. sync_space_now first applies the config gates and the address check. Only then does it
 * read the machine identity, build the job through make_sync_job and run it through run_cycle.
 * run_cycle uses the cycle installed by set_cycle_for_testing when there is one, and
 * run_sync_cycle otherwise. The installed cycle is shared state guarded by cycle_mutex.
 */
#include "gitsync/address_check.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/machine_identity.hpp"
#include "core/text.hpp"
#include "gitsync/status.hpp"
#include "gitsync/sync_log.hpp"
#include "gitsync/texts.hpp"
#include "hosts/addresses.hpp"

namespace orvu::gitsync {

namespace {
// Held only long enough to copy or replace test_cycle, never while a cycle runs.
std::mutex cycle_mutex;
CycleFunction test_cycle;
}  // namespace

void check_sync_url(std::string_view address) {
  const std::string_view trimmed = core::trim_unicode_space(address);
  if (core::ascii_lower(trimmed.substr(0, 7)) == "http://")
    throw AppError::other(fmt::format(texts::PLAIN_HTTP, texts::HTTPS_ONLY));
  if (hosts::is_http_url(trimmed)) return;
  throw AppError::other(fmt::format(texts::SHARED_FOLDER, texts::HTTPS_ONLY));
}

SyncCycleResult run_cycle(const SyncJob& job) {
  CycleFunction cycle;
  {
    std::lock_guard lock(cycle_mutex);
    // The copy lets the cycle run without the mutex, so a long cycle blocks no other caller and a
    // later set_cycle_for_testing does not touch a run in progress.
    cycle = test_cycle;
  }
  return cycle ? cycle(job) : run_sync_cycle(job);
}

void set_cycle_for_testing(CycleFunction cycle) {
  std::lock_guard lock(cycle_mutex);
  test_cycle = std::move(cycle);
}

SyncJob make_sync_job(const std::filesystem::path& app_data_dir, const core::SpaceFolder& folder,
                      const hosts::GitConfig& config, const core::MachineIdentity& machine,
                      SyncMode mode, std::optional<std::string> token, shell::Shell* shell) {
  SyncJob job;
  job.token = std::move(token);
  job.data_dir = app_data_dir;
  job.space_id = folder.space_id;
  job.app_version = ORVU_VERSION;
  job.run_db = database_runner();
  job.progress = sync_progress_emitter(shell);
  job.folder = folder;
  job.config = config;
  job.machine = machine;
  job.mode = mode;
  // A job made here never forces the import.
  job.force_import = false;
  return job;
}

syncfmt::SyncRunReport sync_space_now(const std::filesystem::path& app_data_dir,
                                      const core::SpaceFolder& folder, std::string_view space_id,
                                      const hosts::GitConfig& config,
                                      const std::optional<std::string>& token,
                                      shell::Shell* shell) {
  // The gates run in a fixed order: rejected token, reset mark, address, token presence. Each one
  // refuses before the machine identity is read or any cycle starts.
  if (config.token_rejected_at) throw AppError::other(std::string(texts::TOKEN_REJECTED));
  if (config.reset_by)
    throw AppError::other(
        fmt::format(texts::STARTED_OVER_GATE, texts::STARTED_OVER_PREFIX, *config.reset_by));
  check_sync_url(config.remote);
  if (!token) throw AppError::other(std::string(texts::NO_TOKEN));
  const core::MachineIdentity machine = core::machine_identity(app_data_dir);
  core::SpaceFolder job_folder = folder;
  // The space_id argument replaces the folder's own id in the job.
  job_folder.space_id = std::string(space_id);
  const SyncJob job =
      make_sync_job(app_data_dir, job_folder, config, machine, SyncMode::Sync, token, shell);
  try {
    SyncCycleResult result = run_cycle(job);
    // The row is logged before the report is moved out, because run_outcome_value reads it.
    log_sync_run(space_id, config.remote, "sync", true, run_outcome_value(&result.report, nullptr));
    return std::move(result.report);
  } catch (const AppError& e) {
    // Only AppError gets a failure row; it is rethrown unchanged, and other exception types pass
    // through with no log row.
    log_sync_run(space_id, config.remote, "sync", false, run_outcome_value(nullptr, &e));
    throw;
  }
}

}  // namespace orvu::gitsync
