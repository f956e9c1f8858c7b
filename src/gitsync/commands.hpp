// Registers the git sync commands built so far: git_sync_set_context.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::gitsync {
void register_gitsync_commands(core::CommandTable& table);
}
