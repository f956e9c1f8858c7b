// The blocking work of a command, with what escapes it as the command's "{kind} task panicked"
// error rather than a bare exception text. AppError passes unchanged.
#pragma once

#include <exception>
#include <new>

#include <fmt/format.h>

#include "core/error.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

template <class F>
auto guard_task(std::string_view kind, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format(TASK_PANICKED, kind, e.what()));
  }
}

}  // namespace orvu::documents
