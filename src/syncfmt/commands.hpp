// Registers the sync folder commands: sync_export_bundle, sync_find_document_by_hash,
// sync_machine, sync_set_machine_name and sync_history.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::syncfmt {
void register_syncfmt_commands(core::CommandTable& table);
}
