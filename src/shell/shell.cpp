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

}  // namespace orvu::shell
