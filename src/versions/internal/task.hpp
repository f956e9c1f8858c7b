// The commands' long work as one task: a failure of the task itself (anything but the
// application's own error, such as an exhausted allocation or a library exception) is reported
// with the command's own text, so the user sees which step did not run.
//
// Thread safety: runs work on the calling thread.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvu::versions {

template <class Work>
auto run_task(std::string_view failed_text, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format(fmt::runtime(failed_text), e.what()));
  }
}

}  // namespace orvu::versions
