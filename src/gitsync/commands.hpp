// Registers the git sync engine's commands: git_sync_set_context, git_sync_now,
// git_sync_status_now, git_sync_set_auto and git_sync_run. Also installs what other folders wait
// for of the engine (the status after a restore).
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::gitsync {
void register_gitsync_commands(core::CommandTable& table);
}
