#include "app/registration.hpp"

#include "db/commands.hpp"
#include "documents/commands.hpp"
#include "gitsync/commands.hpp"
#include "hosts/commands.hpp"
#include "ownmodel/commands.hpp"
#include "sandbox/commands.hpp"
#include "search/commands.hpp"
#include "syncfmt/commands.hpp"
#include "syncimport/commands.hpp"
#include "versions/commands.hpp"
#include "workspace/commands.hpp"

namespace orvu::app {

void register_all_commands(core::CommandTable& table) {
  register_app_commands(table);
  db::register_db_commands(table);
  documents::register_documents_commands(table);
  gitsync::register_gitsync_commands(table);
  hosts::register_hosts_commands(table);
  ownmodel::register_ownmodel_commands(table);
  sandbox::register_sandbox_commands(table);
  search::register_search_commands(table);
  syncfmt::register_syncfmt_commands(table);
  syncimport::register_syncimport_commands(table);
  versions::register_versions_commands(table);
  workspace::register_workspace_commands(table);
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
