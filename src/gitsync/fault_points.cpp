/*
 * Maps each fault point to its name by its position in NAMES. Reaching a point calls the test
 * hook, then kills the process with SIGKILL when ORVU_FAULT_POINT names that point.
 */
#include "gitsync/fault_points.hpp"

#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orvu::gitsync {

namespace {

// Ordered exactly like FaultPoint: the enum's integer value indexes this array, so a new point
// needs its name at the same position.
constexpr std::string_view NAMES[] = {"after-fetch",  "mid-merge", "mid-import", "after-export",
                                      "after-commit", "mid-push",  "mid-swap"};

// Function-local statics, so the mutex and the hook exist on first use whatever the order of
// static initialisation.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
FaultHook& hook_slot() {
  static FaultHook hook;
  return hook;
}

}  // namespace

std::string_view fault_point_name(FaultPoint point) {
  return NAMES[static_cast<int>(point)];
}

std::optional<FaultPoint> fault_point_from_name(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(NAMES)); ++i)
    if (NAMES[i] == name) return static_cast<FaultPoint>(i);
  return std::nullopt;
}

void reach_fault_point([[maybe_unused]] FaultPoint point) {
#ifdef ORVU_FAULT_POINTS
  // The hook is copied under the lock and called outside it, so a throwing hook leaves the mutex
  // free.
  FaultHook hook;
  {
    const std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(point);
  if (const char* armed = std::getenv("ORVU_FAULT_POINT");
      armed != nullptr && fault_point_from_name(armed) == point)
    ::kill(::getpid(), SIGKILL);
#endif
}

void set_fault_hook_for_testing(FaultHook hook) {
  const std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

}  // namespace orvu::gitsync
