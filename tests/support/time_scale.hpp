// The one time scale of the tests: every wait and upper bound in a test is a scaled() duration,
// so a slow machine or a sanitizer run sets ORVU_TEST_TIME_SCALE (a factor, e.g. 4) once instead
// of each test guessing its own margin. A bound is a watchdog that fails a hung test, never a
// measure of speed.
//
// Thread safety: any thread; the factor is read once.
#pragma once

#include <chrono>
#include <functional>

namespace orvu::test {

// ORVU_TEST_TIME_SCALE when it is a number of at least 1, else 1.
double time_scale();

std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Checks done() every few milliseconds until it holds (true) or scaled(limit) has passed
// (false): a wait on the state itself, not on time.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace orvu::test
