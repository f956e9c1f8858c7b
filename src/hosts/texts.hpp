// The texts the git hosts show or log, in one place. Slots are fmt's "{}".
#pragma once

namespace orvu::hosts::texts {

// Passed first to the log calls, such as the renewal's warning.
inline constexpr const char* LOG_TARGET = "orvu_desktop_lib::commands::git_sync";

// Host REST access.
inline constexpr const char* HOST_NO_ACCESS =
    "Could not open {} on {} (no access). Ask your administrator for access to this project, "
    "then try again.";
// One slot: what no longer accepts the stored sign-in.
inline constexpr const char* HOST_SIGNED_OUT =
    "Needs your sign-in: {} no longer accepts the stored one.";
// Two slots: what could not be reached, then the failure's text.
inline constexpr const char* HOST_UNREACHABLE = "Could not reach {}: {}";
// Two slots: who answered, then what they answered.
inline constexpr const char* HOST_ANSWERED = "{} answered {}.";
inline constexpr const char* HTTP_CLIENT = "HTTP client: {}";
inline constexpr const char* HTTP_NO_CA_BUNDLE = "the certificate bundle {} cannot be read";
inline constexpr const char* HTTP_CANNOT_START = "cannot start an HTTP request";
inline constexpr const char* HTTP_OUT_OF_MEMORY = "out of memory";
// One slot: the size limit in MiB.
inline constexpr const char* HTTP_TOO_LARGE = "the answer is larger than {} MiB";

// GitHub device sign-in and the account.
inline constexpr const char* GITHUB_NOT_CONFIGURED =
    "GitHub sign-in is not configured in this build";
// The renewal fills the slot with the HttpFailure's text.
inline constexpr const char* GITHUB_UNREACHABLE = "Could not reach GitHub: {}";
inline constexpr const char* GITHUB_REFUSED_REQUEST =
    "GitHub refused the sign-in request (HTTP {})";
// The renewal fills the slot with the error read_answer_json reports.
inline constexpr const char* GITHUB_UNREADABLE = "GitHub answered unreadably: {}";
inline constexpr const char* GITHUB_NOT_STARTED = "GitHub did not start the sign-in: {}";
inline constexpr const char* UNKNOWN_ERROR = "unknown error";
// Status texts while waiting for the device code to be confirmed, and for its end states.
inline constexpr const char* POLL_WAITING = "Waiting for you to confirm the code on GitHub";
inline constexpr const char* POLL_EXPIRED = "The code expired. Start again.";
inline constexpr const char* POLL_DENIED = "You cancelled the sign-in on GitHub.";
inline constexpr const char* POLL_ERROR = "GitHub reported an error during sign-in.";
inline constexpr const char* GITHUB_ACCOUNT_UNREADABLE = "Could not read the GitHub account: {}";
inline constexpr const char* GITHUB_NO_LOGIN = "GitHub did not return the account name";
inline constexpr const char* SIGNED_IN_AS = "Signed in as {}";
// HOST_SIGNED_OUT's sentence with GitHub as the host.
inline constexpr const char* GITHUB_SIGNED_OUT =
    "Needs your sign-in: GitHub no longer accepts the stored one.";

// Renewal.
inline constexpr const char* RENEW_SYNC_RUNNING = "A sync is running";
// Failed reasons from the renewal use the same short snake_case form as the error codes that
// parse_token_response passes on from GitHub's answer.
inline constexpr const char* RENEW_REFRESH_EXPIRED = "refresh_token_expired";
inline constexpr const char* RENEW_COULD_NOT_STORE = "could_not_store";
// Logged at warn when store_signin throws; the renewal then reports RENEW_COULD_NOT_STORE as its
// reason.
inline constexpr const char* LOG_RENEW_NOT_STORED = "sync: could not store the renewed sign-in: {}";

// GitHub account commands.
inline constexpr const char* KEEP_NOT_FINISHED =
    "The GitHub sign-in did not finish. Sign in again.";
// Texts for the GitHub account commands when no repository or no sign-in is present.
inline constexpr const char* NO_REPOSITORY = "No repository is connected";
// One slot: the GitHub host the repository is not on.
inline constexpr const char* RELINK_NOT_ON_GITHUB =
    "This space's repository is not on {}, so a GitHub sign-in cannot reach it. Its own sign-in "
    "is in Settings, under Sync.";
inline constexpr const char* RELINK_SIGN_IN_FIRST = "Sign in with GitHub first";

// GitLab address check and token sign-in.
inline constexpr const char* GITLAB_NOT_AN_ADDRESS =
    "That is not a GitLab address. It looks like {} or https://gitlab.example.com";
// Checks on the typed GitLab address run before any request: scheme, embedded token, extra path,
// missing or unreadable host.
inline constexpr const char* GITLAB_HTTPS_ONLY =
    "Orvu signs in to GitLab over https only: a token sent over http could be read by anyone on "
    "the network.";
inline constexpr const char* GITLAB_TOKEN_IN_ADDRESS =
    "Put the token in the token field, not in the address.";
inline constexpr const char* GITLAB_SERVER_ONLY =
    "Type the GitLab server's address only, like https://gitlab.example.com";
inline constexpr const char* GITLAB_NO_HOST = "The address has no server name in it.";
inline constexpr const char* GITLAB_PLAIN_LETTERS =
    "Type the server's name in plain letters, as it appears in the address bar on GitLab.";
// Rejection texts after the server answered; most take the server as their first slot.
inline constexpr const char* GITLAB_EMPTY_TOKEN = "Paste the token GitLab showed you.";
inline constexpr const char* GITLAB_REJECTED =
    "{} did not accept that token. Check it was copied whole and has not expired.";
inline constexpr const char* GITLAB_SCOPE_MANAGE =
    "Making a project or adding people on GitLab needs a token with the api scope. The \"Create "
    "one on GitLab\" link makes one with it ticked.";
inline constexpr const char* GITLAB_SCOPE_SYNC =
    "That token cannot send to the team's project: it needs the read_user and write_repository "
    "scopes. The \"Create one on GitLab\" link makes one with them ticked.";
// Two slots: the server, then its reason.
inline constexpr const char* GITLAB_REFUSED = "{} refused that token: {}";
inline constexpr const char* GITLAB_REDIRECTED =
    "{} sent Orvu somewhere else. Is that the GitLab server's address?";
// Two slots: the server, then its status; the next text has only the server.
inline constexpr const char* GITLAB_NOT_GITLAB_STATUS = "{} answered {}. Is that a GitLab server?";
inline constexpr const char* GITLAB_NOT_GITLAB_BODY = "{} answered in a way that is not GitLab's.";
inline constexpr const char* GITLAB_NO_USERNAME =
    "{} did not say whose token it is. Is that a GitLab server?";
inline constexpr const char* GITLAB_NOT_KEPT = "Could not keep the token.";

// The team-space port before the team code fills it.
inline constexpr const char* TEAM_SPACES_MISSING = "Team spaces are not available in this build.";

// Diagnosis of a refused sign-in.
inline constexpr const char* REFUSAL_SSO =
    "The host accepts this account but refuses the sync repository. Check that the account still "
    "has access to it; an organization may require single sign-on approval.";
// For a refusal the host did not confirm; it says the sign-in is still in place.
inline constexpr const char* REFUSAL_QUIET =
    "The repository did not accept this sync. Your sign-in still works; Orvu tries again shortly.";
// Stronger text when refusals keep coming and the host still cannot confirm the sign-in.
inline constexpr const char* REFUSAL_KEEPS_REFUSING =
    "Needs your sign-in: the repository keeps refusing this laptop's sync, and the host could not "
    "confirm the stored sign-in.";
// Only a prefix, with no slot.
inline constexpr const char* STARTED_OVER_PREFIX = "The repository was started over from ";
// Log lines of the refusal diagnosis; the first two carry one slot with the reason.
inline constexpr const char* LOG_REFRESH_REFUSED = "sync: GitHub refused the refresh token ({})";
inline constexpr const char* LOG_RENEW_FAILED = "sync: could not renew the sign-in: {}";
inline constexpr const char* LOG_HOST_ACCEPTS =
    "sync: git refused the sign-in but the host accepts the account";

}  // namespace orvu::hosts::texts
