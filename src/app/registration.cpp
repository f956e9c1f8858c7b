/*
 * Fills the process command table by calling each folder's registration in a fixed order, and in
 * the same pass wires the sync engine and team spaces into the code that waits on them.
 * command_table() builds the table on its first call, so that call also installs these seams;
 * later calls return the same read-only table.
 */
#include "app/registration.hpp"

#include "app/window_events.hpp"
#include "db/commands.hpp"
#include "documents/commands.hpp"
#include "gitsync/commands.hpp"
#include "gitsync/exit_sync.hpp"
#include "gitsync/status.hpp"
#include "gitsync/team_pass.hpp"
#include "hosts/commands.hpp"
#include "hosts/git_config.hpp"
#include "ownmodel/commands.hpp"
#include "sandbox/commands.hpp"
#include "search/commands.hpp"
#include "search/duplicate_commands.hpp"
#include "syncfmt/commands.hpp"
#include "syncimport/commands.hpp"
#include "teams/commands.hpp"
#include "teams/team_spaces_port.hpp"
#include "versions/commands.hpp"
#include "workspace/commands.hpp"

namespace orvu::app {

namespace {

// What the shell and the other folders wait for of the sync engine.
void install_sync_engine_seams() {
  // The counter answers with the number of duplicate groups the search finds in the space.
  gitsync::set_duplicate_group_counter([](const db::DbGuard& db, const std::string& space_id) {
    return static_cast<std::uint64_t>(search::find_duplicate_documents(db, space_id).size());
  });
  ExitSyncHooks hooks;
  hooks.user_team_spaces = gitsync::user_team_spaces;
  hooks.exit_sync_item = [](const core::SpaceFolder& space,
                            const std::filesystem::path& app_data) -> std::optional<ExitItem> {
    auto item = gitsync::exit_sync_item(space, app_data);
    if (!item) return std::nullopt;
    // The git configuration is copied into a shared const object and carried as the type-erased
    // detail of the item.
    return ExitItem{item->folder, std::make_shared<const hosts::GitConfig>(item->config)};
  };
  hooks.spawn_exit_sync_thread = [](shell::Shell& shell, std::string window,
                                    std::vector<ExitItem> items) {
    std::vector<gitsync::ExitSyncItem> work;
    for (const ExitItem& item : items)
      work.push_back({item.space, *std::static_pointer_cast<const hosts::GitConfig>(item.detail)});
    gitsync::spawn_exit_sync_thread(shell, std::move(window), std::move(work));
  };
  install_exit_sync_hooks(std::move(hooks));
}

}  // namespace

void register_all_commands(core::CommandTable& table) {
  register_app_commands(table);
  db::register_db_commands(table);
  documents::register_documents_commands(table);
  gitsync::register_gitsync_commands(table);
  install_sync_engine_seams();
  hosts::register_hosts_commands(table);
  ownmodel::register_ownmodel_commands(table);
  sandbox::register_sandbox_commands(table);
  search::register_search_commands(table);
  syncfmt::register_syncfmt_commands(table);
  syncimport::register_syncimport_commands(table);
  teams::register_teams_commands(table);
  teams::install_team_spaces();
  versions::register_versions_commands(table);
  workspace::register_workspace_commands(table);
}

const core::CommandTable& command_table() {
  // A static local is initialised once; concurrent first callers wait for it to finish.
  static const core::CommandTable table = [] {
    core::CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace orvu::app
