#include "gitsync/commands.hpp"

#include "core/command_table.hpp"
#include "gitsync/context.hpp"

namespace orvu::gitsync {

void register_gitsync_commands(core::CommandTable& table) {
  table.add<ContextArgs>("git_sync_set_context", git_sync_set_context);
}

}  // namespace orvu::gitsync
