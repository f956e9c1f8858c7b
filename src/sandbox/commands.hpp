// Registers the sandbox's commands: Python calculations and their runtime, shell commands and
// the render check.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::sandbox {
void register_sandbox_commands(core::CommandTable& table);
}
