// Registers the workspace, application data file, export and file opening commands.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::workspace {
void register_workspace_commands(core::CommandTable& table);
}
