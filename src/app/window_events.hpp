// The window-event listener: holds the first close request while spaces with automatic sync
// have changes not yet pushed, and hands them to the exit-time sync, which closes the window
// itself when the push is done (after 20 seconds at the latest). When window "main" is
// destroyed it destroys the hidden windows of the Python runner and the render check.
//
// The git sync engine installs what the close hand-off needs of it (the person's spaces, the
// exit item of a space, the thread that pushes them); until it does, no space is found and every
// close goes ahead.
//
// Thread safety: window_event_listener() runs on the shell's main thread only. The hooks are
// installed at start-up, before the event loop runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/spaces.hpp"
#include "shell/shell.hpp"

namespace orvu::app {

// Set once for good when a close is held and the exit-time sync starts; read on the main thread.
extern std::atomic<bool> EXIT_SYNC_STARTED;

// A space that needs a push before the window closes. The listener only collects these and
// hands them over; the exit-time sync owns what is inside.
struct ExitItem {
  core::SpaceFolder space;
  std::shared_ptr<const void> detail;  // the space's git configuration, for the sync engine
};

struct ExitSyncHooks {
  // The person's team spaces that have a git configuration, then the personal space.
  std::function<std::vector<core::SpaceFolder>(const std::filesystem::path& app_data,
                                               const std::string& person)>
      user_team_spaces;
  // The exit item of one space, or nothing when it needs no push (every failure included).
  std::function<std::optional<ExitItem>(const core::SpaceFolder& space,
                                        const std::filesystem::path& app_data)>
      exit_sync_item;
  // Starts the exit-time sync on a thread of its own and returns at once.
  std::function<void(shell::Shell& shell, std::string window, std::vector<ExitItem> items)>
      spawn_exit_sync_thread;
};
void install_exit_sync_hooks(ExitSyncHooks hooks);

// What the close hand-off reads: who is signed in, and whether a sync is running.
struct SyncSnapshot {
  std::optional<std::string> person;
  bool running = false;
};

// Everything the listener depends on, so that its decisions can be tested without a display.
struct WindowEventDeps {
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  std::function<SyncSnapshot()> sync_snapshot;
  ExitSyncHooks exit_sync;
};

// The listener's production dependencies: the app data folder, the sync registry and the
// installed hooks.
WindowEventDeps production_window_event_deps();

void handle_window_event(const WindowEventDeps& deps, std::atomic<bool>& exit_sync_started,
                         shell::Shell& shell, std::string_view window, shell::WindowEvent& event);

// The listener that start-up registers for every window.
void window_event_listener(shell::Shell& shell, std::string_view window, shell::WindowEvent& event);

}  // namespace orvu::app
