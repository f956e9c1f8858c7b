// Registers the sync import commands: sync_import_bundle, sync_conflicts, sync_resolve_conflict
// and sync_news.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::syncimport {

void register_syncimport_commands(core::CommandTable& table);

}  // namespace orvu::syncimport
