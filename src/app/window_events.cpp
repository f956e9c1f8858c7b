/*
 * Decides what happens when a window asks to close or is destroyed. Until the exit-time sync has
 * started, a close request goes through hold_close_for_exit_sync, which asks the installed hooks
 * for spaces that need a push and, if there are any, cancels the close and starts the sync thread.
 * Destroying window "main" tears down the hidden runner and render-check windows. The hooks live
 * in a mutex-guarded global that is copied into a fresh WindowEventDeps on every event.
 */
#include "app/window_events.hpp"

#include <mutex>

#include "core/app_data.hpp"
#include "core/sync_lock.hpp"
#include "sandbox/render_check.hpp"
#include "sandbox/scheme.hpp"

namespace orvu::app {

std::atomic<bool> EXIT_SYNC_STARTED{false};

namespace {

std::mutex g_hooks_mutex;
ExitSyncHooks g_hooks;

// Steps of the close hand-off; false means the close goes ahead untouched.
bool hold_close_for_exit_sync(const WindowEventDeps& deps, std::atomic<bool>& exit_sync_started,
                              shell::Shell& shell, std::string_view window,
                              shell::WindowEvent& event) {
  std::optional<std::filesystem::path> app_data = deps.app_data_dir();
  if (!app_data) return false;
  SyncSnapshot sync = deps.sync_snapshot();
  // No one signed in, or a sync already running, leaves the close alone.
  if (!sync.person || sync.running) return false;

  const ExitSyncHooks& hooks = deps.exit_sync;
  // Any hook still empty means the sync engine has not installed them, so nothing is held.
  if (!hooks.user_team_spaces || !hooks.exit_sync_item || !hooks.spawn_exit_sync_thread)
    return false;
  std::vector<ExitItem> items;
  for (const core::SpaceFolder& space : hooks.user_team_spaces(*app_data, *sync.person)) {
    if (auto item = hooks.exit_sync_item(space, *app_data)) items.push_back(std::move(*item));
  }
  if (items.empty()) return false;

  event.prevent_close();
  // The flag is set before the thread starts, so any later close request, including the one the
  // exit-time sync makes when it is done, passes straight through handle_window_event.
  exit_sync_started.exchange(true);
  hooks.spawn_exit_sync_thread(shell, std::string(window), std::move(items));
  return true;
}

void destroy_hidden_windows(shell::Shell& shell) {
  // Two walks, as the render-check windows and the runners are separate families.
  for (const std::string& label : shell.window_labels()) {
    if (label.starts_with(sandbox::CHECK_PREFIX)) shell.destroy_window(label);
  }
  // The labels are read again, after the first walk destroyed some windows.
  for (const std::string& label : shell.window_labels()) {
    if (sandbox::is_python_run_label(label)) shell.destroy_window(label);
  }
}

}  // namespace

void install_exit_sync_hooks(ExitSyncHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

WindowEventDeps production_window_event_deps() {
  WindowEventDeps deps;
  deps.app_data_dir = [] { return core::resolve_app_data_dir(); };
  deps.sync_snapshot = [] {
    // Copied under the registry lock, which is never held while the disk or database is read.
    core::RegistryAccess registry = core::registry_lock();
    return SyncSnapshot{registry->context, registry->running.has_value()};
  };
  std::lock_guard lock(g_hooks_mutex);
  // The hooks are copied under the mutex, so no lock is held while they run.
  deps.exit_sync = g_hooks;
  return deps;
}

void handle_window_event(const WindowEventDeps& deps, std::atomic<bool>& exit_sync_started,
                         shell::Shell& shell, std::string_view window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEvent::Kind::CloseRequested && !exit_sync_started.load()) {
    hold_close_for_exit_sync(deps, exit_sync_started, shell, window, event);
  }
  if (event.kind == shell::WindowEvent::Kind::Destroyed && window == "main") {
    destroy_hidden_windows(shell);
  }
}

void window_event_listener(shell::Shell& shell, std::string_view window,
                           shell::WindowEvent& event) {
  handle_window_event(production_window_event_deps(), EXIT_SYNC_STARTED, shell, window, event);
}

}  // namespace orvu::app
