// Registers the database commands.
#include "app/command_table.hpp"
#include "app/registration.hpp"
#include "db/sql_commands.hpp"

namespace orvu::db {

void register_commands(app::CommandTable& table) {
  table.add("db_execute", [](const core::CallArgs& args, core::CallContext&) {
    return db_execute(args.get<DbExecuteArgs>("args"));
  });
  table.add("db_transaction", [](const core::CallArgs& args, core::CallContext&) {
    return db_transaction(args.get<DbTransactionArgs>("args"));
  });
}

}  // namespace orvu::db
