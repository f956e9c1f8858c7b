// invoke_handler: the one entry of every command call. It matches the name exactly, runs the two
// synchronous commands on the calling thread and every other command as a task on the runtime,
// and never waits for a command to finish.
//
// Thread safety: may be called from any thread; holds no state and takes no lock.
#pragma once

#include <string>
#include <string_view>

#include "core/command.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::app {

inline constexpr const char* OUT_OF_MEMORY_TEXT = "Not enough memory to answer this call";

// False when no registered command has this name: the call is released unanswered and the
// front-end answers it with not_found_text().
bool invoke_handler(core::Call call, shell::Shell* shell);

// Runs a handler and answers the call exactly once; used by the dispatcher and by tests.
void answer_call(const core::Handler& handler, core::Call& call, shell::Shell* shell);

}  // namespace orvu::app
