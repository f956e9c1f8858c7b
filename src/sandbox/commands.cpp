/*
 * Registers the six sandbox commands under their names. python_run, python_cancel and
 * render_check_run read their arguments through core::TopLevel, the two runtime commands take
 * none, and run_command reads RunCommandArgs directly.
 */
#include "sandbox/commands.hpp"

#include "core/command_table.hpp"
#include "sandbox/python_commands.hpp"
#include "sandbox/render_check.hpp"
#include "sandbox/run_command.hpp"

namespace orvu::sandbox {

void register_sandbox_commands(core::CommandTable& table) {
  table.add<core::TopLevel<PythonRunArgs>>("python_run", python_run);
  table.add<core::TopLevel<PythonCancelArgs>>("python_cancel", python_cancel);
  table.add<core::NoArgs>("python_runtime_install", python_runtime_install);
  table.add<core::NoArgs>("python_runtime_status", python_runtime_status);
  table.add<RunCommandArgs>("run_command", run_command);
  table.add<core::TopLevel<RenderCheckRequest>>("render_check_run", render_check_command);
}

}  // namespace orvu::sandbox
