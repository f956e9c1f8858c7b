// The commands through which the page drives automatic sync and reads its status:
// git_sync_now (a sync through the runner, retried once a second while another sync runs, at
// most 61 runs), git_sync_status_now, git_sync_set_auto; and git_sync_run, one cycle in the mode
// the page names, outside the runner (no running slot, no status events, no recorded outcome).
//
// Thread safety: command bodies on worker threads; they block for the length of a sync.
#pragma once

#include <chrono>
#include <string>

#include "core/command.hpp"
#include "gitsync/frame.hpp"

namespace orvu::gitsync {

std::string git_sync_now(const SpaceArgs& args, core::CallContext& call);
std::string git_sync_status_now(const SpaceArgs& args);
std::string git_sync_set_auto(const AutoArgs& args, core::CallContext& call);
std::string git_sync_run(const RunArgs& args, core::CallContext& call);

// The pause between git_sync_now's runs while another sync runs (1 s); none restores it.
void set_sync_now_pause_for_testing(std::optional<std::chrono::milliseconds> pause);

}  // namespace orvu::gitsync
