/*
 * Registers db_execute, whose handler passes the call context's takes_json_text flag on, and
 * db_transaction, which is registered directly.
 */
#include "db/commands.hpp"

#include "core/command_table.hpp"
#include "db/sql_commands.hpp"

namespace orvu::db {

void register_db_commands(core::CommandTable& table) {
  table.add<DbExecuteArgs>("db_execute", [](const DbExecuteArgs& args, core::CallContext& context) {
    return db_execute(args, context.takes_json_text);
  });
  table.add<DbTransactionArgs>("db_transaction", db_transaction);
}

}  // namespace orvu::db
