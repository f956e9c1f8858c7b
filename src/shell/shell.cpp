/*
 * Keeps the process's current Shell in an atomic pointer, stored with release and read with
 * acquire so a reader also sees what was written before it was set. Maps each Plugin to its
 * registration name.
 */
#include "shell/shell.hpp"

#include <atomic>

namespace orvu::shell {

namespace {
std::atomic<Shell*> g_shell{nullptr};
}

Shell* current_shell() {
  return g_shell.load(std::memory_order_acquire);
}
void set_current_shell(Shell* shell) {
  g_shell.store(shell, std::memory_order_release);
}

std::string_view plugin_name(Plugin plugin) {
  switch (plugin) {
    case Plugin::SingleInstance:
      return "single-instance";
    case Plugin::DeepLink:
      return "deep-link";
    case Plugin::Dialog:
      return "dialog";
    case Plugin::Fs:
      return "fs";
    case Plugin::Notification:
      return "notification";
    case Plugin::ShellOpen:
      return "shell";
    case Plugin::Updater:
      return "updater";
    case Plugin::Process:
      return "process";
  }
  // Reached only for a value outside the enumerators, giving empty text.
  return "";
}

}  // namespace orvu::shell
