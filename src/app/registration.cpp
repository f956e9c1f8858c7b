#include "app/registration.hpp"

#include "db/commands.hpp"
#include "gitsync/commands.hpp"
#include "syncfmt/commands.hpp"
#include "workspace/commands.hpp"

namespace orvu::app {

void register_all_commands(core::CommandTable& table) {
  register_app_commands(table);
  db::register_db_commands(table);
  workspace::register_workspace_commands(table);
  syncfmt::register_syncfmt_commands(table);
  gitsync::register_gitsync_commands(table);
}

const core::CommandTable& command_table() {
  static const core::CommandTable table = [] {
    core::CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace orvu::app
