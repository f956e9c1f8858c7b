// Registers the generic SQL commands db_execute and db_transaction.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::db {
void register_db_commands(core::CommandTable& table);
}
