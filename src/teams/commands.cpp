/*
 * Wires the team-space command handlers into the shared command table: leaving a space, listing
 * and removing the data of former spaces, share previews and sharing to a machine, and connecting,
 * inviting and managing access through GitHub and GitLab.
 */
#include "teams/commands.hpp"

#include "core/command_table.hpp"
#include "teams/former.hpp"
#include "teams/github_connect.hpp"
#include "teams/github_people.hpp"
#include "teams/gitlab_connect.hpp"
#include "teams/gitlab_people.hpp"
#include "teams/leave.hpp"
#include "teams/share.hpp"

namespace orvu::teams {

// Each add binds a command name to its handler, and the template argument names the argument
// record that handler takes. core::NoArgs marks handlers that take none, and the GitHub and GitLab
// listings of sent invitations share hosts::OrgOnlyArgs.
void register_teams_commands(core::CommandTable& table) {
  table.add<gitsync::SpaceArgs>("space_leave", space_leave);
  table.add<core::NoArgs>("space_former", space_former);
  table.add<gitsync::SpaceArgs>("space_remove_data", space_remove_data);
  table.add<SharePreviewArgs>("space_share_preview", space_share_preview);
  table.add<ShareMachineArgs>("space_share_machine", space_share_machine);
  table.add<GithubConnectArgs>("git_sync_github_connect", git_sync_github_connect);
  table.add<PersonArgs>("git_sync_github_invite", git_sync_github_invite);
  table.add<hosts::OrgOnlyArgs>("git_sync_github_invitations_sent",
                                git_sync_github_invitations_sent);
  table.add<PersonArgs>("git_sync_github_remove_access", git_sync_github_remove_access);
  table.add<core::NoArgs>("git_sync_github_my_invitations", git_sync_github_my_invitations);
  table.add<AcceptArgs>("git_sync_github_accept_invitation", git_sync_github_accept_invitation);
  table.add<GitlabConnectArgs>("git_sync_gitlab_connect", git_sync_gitlab_connect);
  table.add<InviteArgs>("git_sync_gitlab_invite", git_sync_gitlab_invite);
  table.add<hosts::OrgOnlyArgs>("git_sync_gitlab_invitations_sent",
                                git_sync_gitlab_invitations_sent);
}

}  // namespace orvu::teams
