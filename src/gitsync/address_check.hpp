// The address check that every sync path runs before it fetches or pushes with a token, and the
// one-off sync of a space that the leave flow runs while it holds the global sync lock.
//
// Thread safety: check_sync_url is pure. sync_space_now blocks (git, network, database); call it
// on the blocking pool with the sync lock held, without the database guard.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/spaces.hpp"
#include "gitsync/cycle.hpp"
#include "hosts/git_config.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

// Passes an https address; refuses http:// (the token would travel in the clear) and anything
// that is no web address (a shared folder) with AppError(Other).
void check_sync_url(std::string_view address);

// The runner's configuration gates, then one cycle in mode sync and its sync_log row; the
// registry and the status events are left alone.
syncfmt::SyncRunReport sync_space_now(const std::filesystem::path& app_data_dir,
                                      const core::SpaceFolder& folder, std::string_view space_id,
                                      const hosts::GitConfig& config,
                                      const std::optional<std::string>& token, shell::Shell* shell);

// The cycle every sync path of this folder runs: run_sync_cycle, or the stand-in a test set.
SyncCycleResult run_cycle(const SyncJob& job);
using CycleFunction = std::function<SyncCycleResult(const SyncJob&)>;
// nullptr restores run_sync_cycle.
void set_cycle_for_testing(CycleFunction cycle);

// The job a sync path fills: the production database runner and the progress event.
SyncJob make_sync_job(const std::filesystem::path& app_data_dir, const core::SpaceFolder& folder,
                      const hosts::GitConfig& config, const core::MachineIdentity& machine,
                      SyncMode mode, std::optional<std::string> token, shell::Shell* shell);

}  // namespace orvu::gitsync
