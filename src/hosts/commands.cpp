/*
 * Binds each GitHub and GitLab host command name to its handler, together with the record type its
 * arguments are read as; commands without arguments use core::NoArgs.
 */
#include "hosts/commands.hpp"

#include "core/command_table.hpp"
#include "hosts/github_account.hpp"
#include "hosts/github_signin.hpp"
#include "hosts/gitlab.hpp"

namespace orvu::hosts {

void register_hosts_commands(core::CommandTable& table) {
  table.add<GithubStartArgs>("git_sync_github_start", git_sync_github_start);
  table.add<GithubPollArgs>("git_sync_github_poll", git_sync_github_poll);
  table.add<core::NoArgs>("git_sync_github_keep_sign_in", git_sync_github_keep_sign_in);
  table.add<core::NoArgs>("git_sync_github_account", git_sync_github_account);
  table.add<OrgOnlyArgs>("git_sync_github_relink", git_sync_github_relink);
  table.add<SignInArgs>("git_sync_gitlab_sign_in", git_sync_gitlab_sign_in);
  table.add<AccountArgs>("git_sync_gitlab_account", git_sync_gitlab_account);
}

}  // namespace orvu::hosts
