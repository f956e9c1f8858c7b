#include "teams/commands.hpp"

#include "core/command_table.hpp"
#include "teams/former.hpp"
#include "teams/leave.hpp"

namespace orvu::teams {

void register_teams_commands(core::CommandTable& table) {
  table.add<gitsync::SpaceArgs>("space_leave", space_leave);
  table.add<core::NoArgs>("space_former", space_former);
  table.add<gitsync::SpaceArgs>("space_remove_data", space_remove_data);
}

}  // namespace orvu::teams
