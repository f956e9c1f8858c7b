// Each subsystem folder registers its commands through one function of its commands.cpp.
//
// Thread safety: called once, from command_table()'s initialisation.
#pragma once

namespace orvu::app {
class CommandTable;
void register_all_commands(CommandTable& table);
void register_app_commands(CommandTable& table);
}  // namespace orvu::app

namespace orvu::db {
void register_commands(app::CommandTable& table);
}

namespace orvu::workspace {
void register_commands(app::CommandTable& table);
}
