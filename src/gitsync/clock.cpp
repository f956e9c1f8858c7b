/*
 * Returns monotonic time for sync code: the test clock when one is installed, otherwise the steady
 * clock.
 */
#include "gitsync/clock.hpp"

#include <mutex>

namespace orvu::gitsync {

namespace {
std::mutex clock_mutex;
std::function<core::MonotonicTime()> test_clock;
}  // namespace

core::MonotonicTime mono_now() {
  {
    std::lock_guard lock(clock_mutex);
    // The test clock is called with clock_mutex held, so it must not call
    // set_mono_clock_for_testing.
    if (test_clock) return test_clock();
  }
  return std::chrono::steady_clock::now();
}

void set_mono_clock_for_testing(std::function<core::MonotonicTime()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

}  // namespace orvu::gitsync
