#include "teams/commands.hpp"

#include "core/command_table.hpp"
#include "teams/former.hpp"
#include "teams/leave.hpp"
#include "teams/share.hpp"

namespace orvu::teams {

void register_teams_commands(core::CommandTable& table) {
  table.add<gitsync::SpaceArgs>("space_leave", space_leave);
  table.add<core::NoArgs>("space_former", space_former);
  table.add<gitsync::SpaceArgs>("space_remove_data", space_remove_data);
  table.add<SharePreviewArgs>("space_share_preview", space_share_preview);
  table.add<ShareMachineArgs>("space_share_machine", space_share_machine);
}

}  // namespace orvu::teams
