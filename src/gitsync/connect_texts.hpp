// The texts of the commands that connect, check, change and remove a space's repository.
#pragma once

#include <string_view>

namespace orvu::gitsync::connect_texts {

// Thrown by git_sync_connect when the trimmed remote is empty.
inline constexpr std::string_view ENTER_URL = "Enter the repository URL";
inline constexpr std::string_view PLAIN_HTTP =
    "Orvu syncs over https only: this address starts with http://, which would send your token "
    "unprotected. Use the https:// address.";
inline constexpr std::string_view NOT_WEB =
    "Orvu syncs over https only. Paste the repository's https:// address on GitLab or GitHub. A "
    "shared folder is no longer a place a space can sync through.";
inline constexpr std::string_view TEAM_HOST =
    "A team space lives on GitLab or GitHub, where the team's people are managed, and this "
    "address is neither. A personal space can sync to any https git server.";
// Takes two fmt arguments, filled in order.
inline constexpr std::string_view TEAM_HOST_ASKED = "{} Asked as a GitLab, the server said: {}";

inline constexpr std::string_view NO_OWNER_REPO =
    "Could not read an owner and repository name from the URL.";
// This text and the three after it each carry one placeholder, filled by the code that raises
// them.
inline constexpr std::string_view NO_CLIENT = "Could not check the repository's visibility: {}";
inline constexpr std::string_view NOT_SENT =
    "Could not confirm the repository's visibility ({}). Make sure it is private.";
inline constexpr std::string_view HTTP_STATUS =
    "The host did not confirm the repository's visibility (HTTP {}). Make sure it is private.";
inline constexpr std::string_view UNREADABLE =
    "The host's answer was unreadable. Make sure the repository is private.";
inline constexpr std::string_view GITHUB_PUBLIC =
    "This GitHub repository is public. Make it private, then connect.";
inline constexpr std::string_view GITHUB_PRIVATE = "GitHub confirms the repository is private.";
inline constexpr std::string_view GITHUB_SILENT =
    "GitHub did not say whether the repository is private.";
inline constexpr std::string_view GITLAB_PUBLIC =
    "This GitLab repository is public. Make it private, then connect.";
inline constexpr std::string_view GITLAB_PRIVATE = "GitLab confirms the repository is not public.";
inline constexpr std::string_view HOST_SILENT =
    "The host did not say whether the repository is private.";

// Thrown by git_sync_connect when no token is given and none is stored for the remote.
inline constexpr std::string_view ENTER_TOKEN = "Enter a token for this repository";
// Filled with the machine name by git_sync_connect and fresh_repo_config to form the commit author
// name.
inline constexpr std::string_view DEFAULT_AUTHOR = "Orvu on {}";
// Never routed: the address only names this computer in commits.
inline constexpr std::string_view AUTHOR_MAIL_DOMAIN = "machines.orvu.invalid";

// Thrown by git_sync_join when the mode is not replace, add or mirror.
inline constexpr std::string_view CHOOSE_MODE = "Choose replace, add or mirror";
// Filled with the mode string by connect_task when a join mode is not recognised.
inline constexpr std::string_view UNKNOWN_JOIN_MODE = "Unknown join mode: {}";
// Passed to await_blocking_result around the working-copy rebuild of a started-over repository.
inline constexpr std::string_view RESET_TASK_FAILED = "Reset task failed: {}";
// Passed to await_blocking_result around connect_task.
inline constexpr std::string_view CONNECT_TASK_FAILED = "Connect task failed: {}";
// connect_sync_step matches this as a substring of an error's display text, so rewording it
// changes which errors clear the sync folder.
inline constexpr std::string_view FOREIGN_REPOSITORY = "This repository belongs to another space";
// Thrown by check_join_choice while the choice marker exists.
inline constexpr std::string_view CHOICE_PENDING =
    "Choose how to combine this space with its repository first (replace, add or mirror).";

// This text and the two after it describe the results of a test of an address; BRANCH_FOUND takes
// the branch name.
inline constexpr std::string_view TEST_FAILED = "Test failed: {}";
inline constexpr std::string_view BRANCH_FOUND = "Reachable; branch {} found.";
inline constexpr std::string_view BRANCH_MISSING =
    "Reachable; the repository has no such branch yet, Orvu will create it.";

inline constexpr std::string_view ONLY_OWNER_STARTS_OVER =
    "Only an owner of the team space can start it over.";
inline constexpr std::string_view SIGN_IN_FIRST = "Needs your sign-in first.";
inline constexpr std::string_view START_OVER_TASK_FAILED = "Start-over task failed: {}";
inline constexpr std::string_view UNREADABLE_BEFORE_START_OVER =
    "Could not read the repository before starting over.";
// Takes one count as its only argument.
inline constexpr std::string_view WAITING_CHATS =
    "{} chat records from your other laptops are not on this one yet: they wait for a team space "
    "this laptop has not joined, or for one of its cases. Join that team space here first, or "
    "start over from a laptop that has them.";
inline constexpr std::string_view NOTHING_TO_SEND = "Nothing to send";
inline constexpr std::string_view STARTED_OVER_MESSAGE = "Orvu sync from {}: started over";
// Takes two arguments in order; the second sits directly after the period.
inline constexpr std::string_view HOST_REFUSED_START_OVER = "The host refused to start over: {}.{}";
// Starts with a space, so when appended after another sentence it reads as a separate sentence.
inline constexpr std::string_view GITLAB_FORCE_PUSH_HINT =
    " GitLab may protect the branch against this: in the project's settings, under Repository "
    "and Protected branches, allow force push on main for Maintainers, then start over again.";
inline constexpr std::string_view PASTE_TEAM_ADDRESS = "Paste the address of the team's repository";
inline constexpr std::string_view LOOK_ALIKE_SERVER =
    "The server's name in that address has letters that only look like plain ones. Ask whoever "
    "sent it for the address as their server is really called.";
inline constexpr std::string_view SIGN_IN_WITH_GITHUB = "Sign in with GitHub first";
// Takes two arguments in order.
inline constexpr std::string_view NO_LONGER_LISTED =
    "The team's host no longer lists you in this project ({} on {}). Ask your administrator for "
    "access to it, then try again.";
inline constexpr std::string_view JOIN_TASK_FAILED = "Join task failed: {}";
inline constexpr std::string_view TEAM_REPO_EMPTY =
    "This repository is empty: the team space has not been sent to it yet.";
inline constexpr std::string_view NOT_A_TEAM_REPO =
    "This repository is not a Orvu team space. A personal repository is connected in Settings, "
    "under Sync.";
inline constexpr std::string_view UNUSABLE_SPACE = "The repository names a space Orvu cannot use.";
// Takes one argument, the reason the repository could not be kept.
inline constexpr std::string_view CANNOT_KEEP_REPO =
    "Could not keep the team's repository on this computer: {}";
inline constexpr std::string_view OTHER_REPO_ALREADY =
    "This team space is already on this computer, connected to another repository. Its address "
    "is in the space's sync card.";
inline constexpr std::string_view ACCOUNT_CHANGED =
    "The signed-in account changed while joining. Join again.";
// Inside "sync/spaces" while a join fetches a team's repository.
inline constexpr std::string_view JOIN_STAGING_PREFIX = ".join-";

// Beside "repo" while a start-over builds and swaps in the new history.
inline constexpr std::string_view NEW_REPO_DIR = "repo-new";
inline constexpr std::string_view OLD_REPO_DIR = "repo-old";

// The marker of a space whose first sync waits for the replace, add or mirror choice.
inline constexpr std::string_view CHOICE_MARKER = "join-choice";

}  // namespace orvu::gitsync::connect_texts
