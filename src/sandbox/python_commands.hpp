// The command bodies of the Python calculations and their runtime: each reads its named
// arguments and hands the work to the runner or the installer.
//
// Thread safety: as the modules they call; python_cancel never waits.
#pragma once

#include <nlohmann/json.hpp>

#include "core/command.hpp"

namespace orvu::sandbox {

// job (text), timeoutMs, ownerId (optional): the report text.
nlohmann::ordered_json python_run(const core::CallArgs& args, core::CallContext& context);
// ownerId: whether a job was stopped or marked.
nlohmann::ordered_json python_cancel(const core::CallArgs& args, core::CallContext& context);
nlohmann::ordered_json python_runtime_install(const core::CallArgs& args,
                                              core::CallContext& context);
nlohmann::ordered_json python_runtime_status(const core::CallArgs& args,
                                             core::CallContext& context);
// fileName, token, width, timeoutMs: the report text or null.
nlohmann::ordered_json render_check_command(const core::CallArgs& args, core::CallContext& context);

}  // namespace orvu::sandbox
