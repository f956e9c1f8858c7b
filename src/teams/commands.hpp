// Registers the team-space commands into the command table.
//
// Thread safety: called once at start-up, before calls are served.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::teams {

void register_teams_commands(core::CommandTable& table);

}  // namespace orvu::teams
