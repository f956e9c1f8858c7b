// The first sync of a space whose repository has just been connected or joined: a fetch run,
// what each side holds, then either the question how to combine them (replace, add or mirror)
// or the chosen way and a full sync. While the question is open the space carries a marker that
// every other sync path honours, so nothing syncs the two sides together before the choice.
//
// Thread safety: blocking (network, git, database); call it on the blocking pool without the
// database guard or the sync lock. It holds the global sync lock from the fetch run to the end
// of the sync, waiting for it up to 16 tries 2 s apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/git_config.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

struct SpaceSummary {
  std::uint64_t documents = 0;
  std::uint64_t nodes = 0;
  std::uint64_t cases = 0;
  std::vector<std::string> machines;
  std::uint64_t shared_documents = 0;
};

struct JoinOutcome {
  std::optional<SpaceSummary> remote;
  std::optional<SpaceSummary> local;
  std::optional<syncfmt::SyncRunReport> report;
  bool needs_choice = false;
};

nlohmann::ordered_json join_outcome_json(const JoinOutcome& outcome);

// The settings of a repository connected afresh: https on "main", this computer as the author,
// everything included, syncing on its own.
hosts::GitConfig fresh_repo_config(const std::filesystem::path& app_dir, std::string remote,
                                   std::string username, std::string host_kind);

JoinOutcome connect_sync_step(shell::Shell* shell, std::string_view org_id,
                              const hosts::GitConfig& config,
                              const std::optional<std::string>& mode, bool clear_on_foreign);

// The marker of an open replace/add/mirror question; the sync runner and git_sync_run refuse
// the space while it is there.
bool join_choice_pending(const std::filesystem::path& sync_dir);
// AppError(Other) when the question is open.
void check_join_choice(const std::filesystem::path& sync_dir);

// How long a connect waits between tries for the sync lock; tests shorten it.
void set_connect_lock_pause_for_testing(std::optional<std::chrono::milliseconds> pause);

}  // namespace orvu::gitsync
