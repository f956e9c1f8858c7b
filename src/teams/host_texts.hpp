// The texts of the team repositories and their people on GitHub and GitLab, in one place. Slots
// are fmt's "{}".
#pragma once

namespace orvu::teams::host_texts {

// Log target for the GitLab team commands.
inline constexpr const char* LOG_TARGET_GITLAB = "orvu_desktop_lib::commands::team_gitlab";

// Repository names and descriptions.
inline constexpr const char* PERSONAL_REPO = "orvu-sync";
// Team repository names begin with this prefix.
inline constexpr const char* TEAM_REPO_PREFIX = "orvu-team-";
inline constexpr const char* BAD_REPO_NAME =
    "Repository names use letters, digits, hyphens, underscores and dots";
inline constexpr const char* PERSONAL_DESCRIPTION =
    "Orvu sync: confidential engineering knowledge. Keep private.";
inline constexpr const char* TEAM_DESCRIPTION =
    "Orvu team space: confidential engineering knowledge. Keep private; add only the team's "
    "members.";

// What the owner check names.
inline constexpr const char* ACTION_INVITE = "invite people";
// Each ACTION_ text fills the slot of the owner-only refusal thrown by require_space_owner.
inline constexpr const char* ACTION_SEE_INVITATIONS = "see the invitations";
inline constexpr const char* ACTION_TAKE_BACK = "take back someone's access";
inline constexpr const char* ACTION_ADD_PEOPLE = "add people";
inline constexpr const char* ACTION_SEE_INVITED = "see who is invited";

// GitHub repository connect.
inline constexpr const char* GITHUB_SIGN_IN_FIRST = "Sign in with GitHub first";
// Followed by the client's error.
inline constexpr const char* GITHUB_UNREACHABLE = "Could not reach GitHub: ";
// The slot takes the detail of what could not be read.
inline constexpr const char* GITHUB_UNREADABLE = "GitHub answered unreadably: {}";
inline constexpr const char* GITHUB_SIGNED_OUT =
    "Needs your sign-in: GitHub no longer accepts the stored one.";
// The GitHub connect texts without a slot are used as they stand.
inline constexpr const char* GITHUB_NO_LOGIN = "GitHub did not return the account name";
// The slot takes the repository name.
inline constexpr const char* GITHUB_REPO_PUBLIC =
    "A repository named {} already exists in your account and is public. Make it private on "
    "GitHub, or choose another name.";
// Slots: the HTTP status, then the error text.
inline constexpr const char* GITHUB_NOT_CREATED =
    "GitHub could not create the repository (HTTP {}): {}";
inline constexpr const char* GITHUB_NO_CLONE_URL = "GitHub did not return the repository URL";
// Stands in a message when no error text was given.
inline constexpr const char* UNKNOWN_ERROR = "unknown error";

// People of a GitHub repository.
inline constexpr const char* GITHUB_SIGN_IN_FIRST_PERIOD = "Sign in with GitHub first.";
// Error detail for an answer that should have been a JSON array.
inline constexpr const char* NOT_A_LIST = "the answer is not a list";
inline constexpr const char* NOT_A_GITHUB_LOGIN = "That is not a GitHub account name.";
inline constexpr const char* ONLY_TEAM_INVITES = "Only a team space has people to invite.";
inline constexpr const char* CONNECT_GITHUB_FIRST =
    "Connect the team space to a repository on GitHub first, in the sync card.";
inline constexpr const char* NOT_ON_GITHUB =
    "Inviting by GitHub account works for a team space on GitHub. On another host, add the "
    "person to the repository there and send them its address.";
inline constexpr const char* GITHUB_RATE_LIMITED =
    "GitHub is limiting requests for now. Try again in a while.";
// The slot takes the repository.
inline constexpr const char* GITHUB_INVITE_NOT_ADMIN =
    "GitHub refused: only an admin of {} on GitHub can invite people to it.";
// Slots: the account name, then the repository.
inline constexpr const char* GITHUB_UNKNOWN_ACCOUNT =
    "GitHub knows no account {}, or this GitHub account cannot invite people to {}.";
// Four slots: the account, then three parts placed inside the parentheses with nothing between
// them.
inline constexpr const char* GITHUB_NOT_INVITED = "GitHub did not invite {} ({}{}{}).";
inline constexpr const char* GITHUB_NOT_LISTED = "GitHub did not list the invitations ({}).";
inline constexpr const char* GITHUB_MINE_NOT_LISTED = "GitHub did not list your invitations ({}).";
inline constexpr const char* GITHUB_REMOVE_NOT_ADMIN =
    "GitHub refused: only an admin of {} on GitHub can take back access.";
// Slots: the account, then the error.
inline constexpr const char* GITHUB_NOT_TAKEN_BACK = "GitHub did not take back {}'s access ({}).";
// Slots: the account, then the error, with no parentheses around it.
inline constexpr const char* GITHUB_TAKEN_BACK_NOT_LISTED =
    "GitHub took back {}'s access, but did not list the open invitations to cancel: {}";
inline constexpr const char* GITHUB_NOT_CANCELLED =
    "GitHub did not cancel the invitation to {} ({}).";
// Used as it stands, with no slot.
inline constexpr const char* INVITATION_GONE =
    "This invitation is no longer open: it was cancelled, or accepted already.";
inline constexpr const char* GITHUB_NOT_ACCEPTED = "GitHub did not accept the invitation ({}).";

// GitLab project connect.
inline constexpr const char* GITLAB_SIGN_IN_FIRST = "Sign in to {} first.";
// Followed by the client's error.
inline constexpr const char* GITLAB_UNREACHABLE = "Could not reach {}: ";
inline constexpr const char* GITLAB_UNREADABLE = "GitLab answered unreadably.";
// Slots: the project name, then the host.
inline constexpr const char* GITLAB_PROJECT_NOT_PRIVATE =
    "A project named {} already exists on {} and is not private. Make it private on GitLab, or "
    "name another group.";
// Slots: the group, then the host.
inline constexpr const char* GITLAB_NO_GROUP =
    "There is no group {} on {} that you can make projects in.";
inline constexpr const char* GITLAB_NO_GROUP_ID = "GitLab did not give the group's id.";
inline constexpr const char* GITLAB_NOT_MADE = "GitLab could not make the project ({}): {}";
inline constexpr const char* GITLAB_NO_PROJECT_PATH = "GitLab did not give the project's path.";
// Log lines, not shown to the user; the slot takes the error.
inline constexpr const char* LOG_PROTECT_UNREACHABLE =
    "gitlab: could not protect main for starting over: {}";
inline constexpr const char* LOG_PROTECT_REFUSED =
    "gitlab: could not protect main for starting over ({})";

// People of a GitLab project.
inline constexpr const char* CONNECT_GITLAB_FIRST =
    "Connect the team space to a project on GitLab first, in the sync card.";
inline constexpr const char* NOT_ON_GITLAB =
    "Adding people on GitLab works for a team space on GitLab.";
// Contains escaped quotes around a link label.
inline constexpr const char* GITLAB_NEEDS_API_SCOPE =
    "Making a project or adding people on GitLab needs a token with the api scope. The \"Create "
    "one on GitLab\" link makes one with it ticked.";
inline constexpr const char* NOT_AN_EMAIL = "That is not an email address.";
inline constexpr const char* NOT_A_GITLAB_NAME = "Type a GitLab username, or an email address.";
// The second slot sits right after "project" with no space, so its text must bring its own leading
// space or be empty.
inline constexpr const char* GITLAB_NO_ADD =
    "{} did not let you add people to this project{}. Only its Maintainers and Owners can.";
// Slots: the name looked up, the status, then the error.
inline constexpr const char* GITLAB_LOOKUP_REFUSED = "GitLab could not look up {} ({}): {}";
inline constexpr const char* GITLAB_NO_ACCOUNT = "There is no account named {} on {}.";
inline constexpr const char* GITLAB_NOT_ADDED = "GitLab did not add {} ({}): {}";
// Three slots: the person, the project, then GitLab's error.
inline constexpr const char* GITLAB_NOT_RAISED =
    "{} is in {} without the right to send to it, and GitLab did not let Orvu change that: {}. "
    "Make them a Maintainer on GitLab.";
// Slots: the address, then the error.
inline constexpr const char* GITLAB_NOT_INVITED = "GitLab did not invite {}: {}";

}  // namespace orvu::teams::host_texts
