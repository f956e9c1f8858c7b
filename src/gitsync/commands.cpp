/*
 * Binds each git sync command name to its argument record and handler in the command table, and
 * installs the status refresh that versions runs after a trash restore.
 */
#include "gitsync/commands.hpp"

#include "core/command_table.hpp"
#include "gitsync/change_detail.hpp"
#include "gitsync/config_command.hpp"
#include "gitsync/connect.hpp"
#include "gitsync/context.hpp"
#include "gitsync/join_space.hpp"
#include "gitsync/pending_changes.hpp"
#include "gitsync/repo_views.hpp"
#include "gitsync/start_over.hpp"
#include "gitsync/status.hpp"
#include "gitsync/status_command.hpp"
#include "gitsync/sync_commands.hpp"
#include "gitsync/team_pass.hpp"
#include "versions/trash_restore.hpp"

namespace orvu::gitsync {

// Each name here is the name a caller sends. The argument type given to add decides which record
// the request is read into before the handler runs.
void register_gitsync_commands(core::CommandTable& table) {
  table.add<ContextArgs>("git_sync_set_context", git_sync_set_context);
  table.add<SpaceArgs>("git_sync_now", git_sync_now);
  // The lambda takes only SpaceArgs and forwards to git_sync_status_now, so the table receives a
  // single-argument callable, unlike the entries passed by name.
  table.add<SpaceArgs>("git_sync_status_now",
                       [](const SpaceArgs& args) { return git_sync_status_now(args); });
  table.add<AutoArgs>("git_sync_set_auto", git_sync_set_auto);
  table.add<RunArgs>("git_sync_run", git_sync_run);
  table.add<SpaceArgs>("git_sync_config", git_sync_config);
  table.add<SpaceArgs>("git_sync_status", git_sync_status);
  table.add<ConnectArgs>("git_sync_connect", git_sync_connect);
  table.add<JoinArgs>("git_sync_join", git_sync_join);
  table.add<UpdateArgs>("git_sync_update", git_sync_update);
  table.add<SpaceArgs>("git_sync_disconnect", git_sync_disconnect);
  table.add<TestArgs>("git_sync_test", git_sync_test);
  table.add<SpaceArgs>("git_sync_changes", git_sync_changes);
  table.add<HistoryArgs>("git_sync_history", git_sync_history);
  table.add<CommitArgs>("git_sync_commit_changes", git_sync_commit_changes);
  table.add<DetailArgs>("git_sync_change_detail", git_sync_change_detail);
  table.add<SpaceArgs>("git_sync_start_over", git_sync_start_over);
  table.add<JoinSpaceArgs>("git_sync_join_space", git_sync_join_space);
  // A restore changed the space: the team pass looks at it soon, and its status goes out with
  // `changed` set.
  versions::set_restore_status_hook([](std::string_view space_id, core::CallContext& call) {
    // The refreshed status goes out through the shell carried by the restore's own call context,
    // for the space that was restored.
    refresh_status_after_leave(call.shell, space_id);
  });
}

}  // namespace orvu::gitsync
