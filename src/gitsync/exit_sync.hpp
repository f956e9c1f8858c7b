// The exit-time sync: when the main window is asked to close while team spaces with automatic
// sync have changes not yet sent, the close is held while those spaces are pushed one after the
// other, for at most 20 seconds; then the window is asked to close again (the listener lets that
// close through). The window-event listener of app/ decides and calls these.
//
// Thread safety: exit_sync_item runs on the shell's main thread and takes the database guard
// briefly. spawn_exit_sync_thread returns at once; a coordinator thread waits for a worker thread
// that pushes; neither is joined, and the process may end while the worker still pushes (what it
// has not pushed stays waiting on this computer).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/spaces.hpp"
#include "hosts/git_config.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

struct ExitSyncItem {
  core::SpaceFolder folder;
  hosts::GitConfig config;
};

// The space's item when automatic sync may push it (auto on, no rejected token, not started
// over) and it has changes waiting or commits the remote lacks; none otherwise, every failure
// included.
std::optional<ExitSyncItem> exit_sync_item(const core::SpaceFolder& folder,
                                           const std::filesystem::path& app_data_dir);

// Pushes the items in order on a worker thread and asks the window to close when the worker is
// done or the time limit has passed, whichever comes first.
void spawn_exit_sync_thread(shell::Shell& shell, std::string window,
                            std::vector<ExitSyncItem> items);

// The time limit of the hold (20 s); none restores it.
void set_exit_sync_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace orvu::gitsync
