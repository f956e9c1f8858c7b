// The monotonic clock of the sync runner, the team pass and the scheduler, replaceable in tests
// so that waits of seconds to minutes can be checked without waiting. Wall time comes from
// core::now_ms(), which has its own test clock.
//
// Thread safety: any thread; set the test clock before the code under test runs.
#pragma once

#include <functional>

#include "core/sync_lock.hpp"

namespace orvu::gitsync {

core::MonotonicTime mono_now();
// nullptr restores the steady clock.
void set_mono_clock_for_testing(std::function<core::MonotonicTime()> clock);

}  // namespace orvu::gitsync
