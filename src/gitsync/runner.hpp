// The sync runner: one gated, logged and remembered sync of one space, for the sync-now command,
// the team pass and the exit-time push. Around the cycle it checks the configuration and the
// sign-in, claims the process-wide running slot, checks a team space's membership, shows the
// space as syncing, runs the cycle under the global sync lock (with one renewal and rerun after a
// refused sign-in), logs the run in sync_log, classes a failure and its retry wait, records the
// outcome in the space's registry state and sends the final status.
//
// Thread safety: blocking (seconds to minutes); call it where blocking is allowed. One runner
// holds the running slot at a time; a second fails at once with "A sync is already running".
// The registry lock and the database guard are never held together.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/spaces.hpp"
#include "gitsync/cycle.hpp"
#include "hosts/git_config.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

struct SyncErrorClass {
  std::string_view name;  // "retry", "offline", "attention"
  std::chrono::seconds wait;
};

SyncErrorClass classify_sync_error(std::string_view error_text);

bool claim_sync_slot(std::string_view space_id);
void release_sync_slot(std::string_view space_id);

// True when someone is signed in and holds a role in the space; every failure gives false.
bool is_my_space(std::string_view space_id);

bool is_not_my_space_error(const AppError& error);
bool is_already_running_error(const AppError& error);

// Success (no class): last good sync now, error and wait cleared. Failure: the error text (for
// "offline" in the words "Could not reach the repository: …") and the wait from now.
void record_sync_outcome(std::string_view space_id,
                         const std::optional<SyncErrorClass>& error_class,
                         const std::optional<std::string>& error_text);

// The gates every run of the cycle passes first: a rejected token, a repository another computer
// started over, a replace/add/mirror choice still open.
void check_run_gates(const core::SpaceFolder& folder, const hosts::GitConfig& config);

syncfmt::SyncRunReport run_space_sync(shell::Shell* shell, const core::SpaceFolder& folder,
                                      const hosts::GitConfig& config, SyncMode mode);

}  // namespace orvu::gitsync
