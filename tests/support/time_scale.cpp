/*
 * Reads a slow-down factor from the environment once and stretches test time limits by it.
 * wait_until polls a condition every 2 ms until it holds or the stretched limit has passed.
 */
#include "support/time_scale.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace orvu::test {

double time_scale() {
  static const double factor = [] {
    const char* text = std::getenv("ORVU_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Only a string that parses completely as a number of at least 1 is used, so "4x" or "0.5"
    // fall back to 1 and limits never shrink.
    return end != text && *end == '\0' && value >= 1.0 ? value : 1.0;
  }();
  return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  // The product is truncated toward zero: 250 ms at factor 1.5 gives 375 ms.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * time_scale()));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    // Past the deadline done() is asked once more, so a condition that became true during the last
    // sleep still reports true.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvu::test
