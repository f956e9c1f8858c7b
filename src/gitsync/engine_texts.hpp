// The texts the sync engine shows or writes: git failures, refusals, commit and reference
// messages, warnings, markers and progress phases. Slots are filled with fmt.
#pragma once

#include <string_view>

namespace orvu::gitsync {

// Git failures.
inline constexpr std::string_view CERTIFICATE_REJECTED =
    "The server's certificate was rejected ({}). On a company network that inspects TLS, ask your "
    "administrator for the certificate Orvu should trust.";
// Each git failure text has one slot for the underlying detail, filled with fmt::format at run
// time.
inline constexpr std::string_view AUTHENTICATION_FAILED =
    "Authentication failed ({}). Check the token, and the user name this host expects.";
inline constexpr std::string_view COULD_NOT_REACH = "Could not reach the repository ({}).";
inline constexpr std::string_view CREDENTIALS_REFUSED =
    "The repository refused the credentials ({}). Check the token and its scopes.";
// Two slots, filled in order.
inline constexpr std::string_view NOT_FOUND_TEXT =
    "{}: the repository was not found ({}). Check the URL; a private repository answers 404 to a "
    "sign-in it does not admit.";
// lost_access_check matches fetch errors whose display text begins with this exact prefix. Any
// failure text meant to trigger it must start with these words unchanged.
inline constexpr std::string_view NO_ACCESS = "No access to the repository";
inline constexpr std::string_view SIGN_IN_REJECTED = "The repository rejected the stored sign-in.";
inline constexpr std::string_view NO_CREDENTIALS = "no credentials available for this remote";
inline constexpr std::string_view OTHER_ADDRESS =
    "The transfer was sent on to {}, which is not the configured repository; Orvu did not send "
    "the sign-in there.";
// The slot takes the text of the refusal.
inline constexpr std::string_view PUSH_REJECTED = "Push rejected: {}";

// Repository identity.
inline constexpr std::string_view NEWER_FORMAT =
    "This repository was made by a newer Orvu (format {}). Update Orvu, then sync.";
// The four texts after this one begin in lower case and end with a full stop, so they read as the
// second half of a sentence.
inline constexpr std::string_view OTHER_SPACE = "This repository belongs to another space";
inline constexpr std::string_view PERSONAL_NOT_TEAM = "it holds a personal space, not this team's.";
inline constexpr std::string_view OTHER_PERSON = "it holds another person's personal space.";
inline constexpr std::string_view OTHER_TEAM = "it holds another team space.";
inline constexpr std::string_view TEAM_NOT_PERSONAL =
    "it holds a team space. Join that team from the space menu instead.";

// Merge.
inline constexpr std::string_view STARTED_OVER_FROM = "The repository was started over from ";
inline constexpr std::string_view ANOTHER_LAPTOP = "another laptop";
inline constexpr std::string_view CANNOT_MERGE = "The repository is in a state Orvu cannot merge";
inline constexpr std::string_view NO_WORKING_TREE = "Repository has no working tree";
inline constexpr std::string_view UNSAFE_CONFLICT_PATH =
    "The merge was stopped: the remote holds a file at a path Orvu does not write ({}). Nothing "
    "was changed.";
inline constexpr std::string_view MERGE_MESSAGE = "Orvu sync: merge";
inline constexpr std::string_view FAST_FORWARD_MESSAGE = "Orvu sync: fast-forward";
inline constexpr std::string_view BRANCH_FROM_REMOTE_MESSAGE = "Orvu sync: branch from remote";

// Commits of a run.
inline constexpr std::string_view SYNC_PREFIX = "Orvu sync from ";
// The slot takes the machine name; run_sync_cycle uses it for the commit of a run's leftovers.
inline constexpr std::string_view RECOVERED_MESSAGE = "Orvu sync from {}: recovered changes";
// The first slot is the machine name and the second is COMMIT_SUMMARY filled in.
inline constexpr std::string_view SYNC_MESSAGE = "Orvu sync from {}: {}";
// The slots take the export report's counts of records, documents and workspace files, in that
// order.
inline constexpr std::string_view COMMIT_SUMMARY = "{} records, {} documents, {} workspace files";

// Warnings of a run.
inline constexpr std::string_view RECOVERED_WARNING =
    "Changes left by an interrupted sync were committed first.";
inline constexpr std::string_view TOOK_OTHERS_WARNING =
    "Took the other laptop's changes before sending.";
inline constexpr std::string_view REPULLED_WARNING =
    "Another machine had pushed meanwhile. Orvu merged and pushed again; pull to bring their "
    "changes into this Orvu.";
// The slots take the display texts of the first push failure and of the retry's failure.
inline constexpr std::string_view PUSH_FAILED_WARNING =
    "Push failed; the commit is kept and pushed next time. {} {}";
// lost_access_check fills the first slot with NO_LONGER_LISTED and the second with the original
// fetch error text.
inline constexpr std::string_view LOST_ACCESS =
    "{}: the host no longer admits this sign-in to the project, so this space is no longer yours "
    "on this computer; the space switcher offers to remove its data. ({})";
inline constexpr std::string_view NO_LONGER_LISTED =
    "The team's host no longer lists you in this project";
inline constexpr std::string_view NOT_LISTED_TEXT =
    "The team's host no longer lists you in this project ({} on {}). Ask your administrator for "
    "access to it.";
// Thrown by export_space_state when the records stage left no report.
inline constexpr std::string_view EXPORT_NOT_STARTED = "Export did not start";
// Thrown by export_space_state when the records stage's report is missing before or after the meta
// stage.
inline constexpr std::string_view EXPORT_STAGE_LOST = "Export stage lost";

// Files.
inline constexpr std::string_view GITATTRIBUTES_FILE = ".gitattributes";
// The attribute -text on every path turns off git's line-ending conversion, so files are stored
// byte for byte.
inline constexpr std::string_view GITATTRIBUTES_TEXT =
    "# Written by Orvu: bytes travel unchanged between Windows and macOS.\n* -text\n";
// These are the marker file names inside the space folder; renaming one means markers already on
// disk are no longer read.
inline constexpr std::string_view BASE_COMMIT_MARKER = "base-commit";
inline constexpr std::string_view IMPORT_PENDING_MARKER = "import-pending";
inline constexpr std::string_view NO_BASE_MARKER = "no-base";
inline constexpr std::string_view WAITING_MARKER = "waiting";
inline constexpr std::string_view NO_BASE_TREE = "no base tree";

// Progress phases.
inline constexpr std::string_view PHASE_FETCH = "git:fetch";
inline constexpr std::string_view PHASE_MERGE = "git:merge";
inline constexpr std::string_view PHASE_COMMIT = "git:commit";
inline constexpr std::string_view PHASE_PUSH = "git:push";

inline constexpr const char* ENGINE_LOG_TARGET = "orvu_desktop_lib::commands::git_sync";

}  // namespace orvu::gitsync
