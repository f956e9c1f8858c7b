// The texts the sync engine's runner, status and commands show or write, in one place.
#pragma once

#include <string_view>

namespace orvu::gitsync::texts {

// Log targets: one for general sync messages, one for the warning settle_one logs when a settled
// leave's cleanup fails.
inline constexpr std::string_view LOG_TARGET = "orvu_desktop_lib::commands::sync_auto";
inline constexpr std::string_view TEAM_LEAVE_LOG_TARGET = "orvu_desktop_lib::commands::team_leave";

// Event names sent to the shell. space-left and space-back are emitted by settle_leaves after a
// leave settles, with a SpaceLeftEvent payload.
inline constexpr std::string_view SYNC_STATUS_EVENT = "sync-status";
inline constexpr std::string_view SYNC_PROGRESS_EVENT = "sync-progress";
inline constexpr std::string_view SPACE_LEFT_EVENT = "space-left";
inline constexpr std::string_view SPACE_BACK_EVENT = "space-back";

// Headlines of the status.
inline constexpr std::string_view OFF = "Sync is off";
inline constexpr std::string_view SYNCING = "Syncing";
// Texts containing {} are fmt patterns; the caller fills each placeholder in order.
inline constexpr std::string_view TO_DECIDE = "{} to decide";
inline constexpr std::string_view STARTED_OVER_CHOOSE = "Started over from {}: choose";
inline constexpr std::string_view NEEDS_SIGNIN = "Needs your sign-in";
inline constexpr std::string_view NEEDS_ATTENTION = "Needs your attention";
inline constexpr std::string_view WAITING = "{} waiting";
// RETRYING and UP_TO_DATE take no arguments.
inline constexpr std::string_view RETRYING = "Retrying shortly";
inline constexpr std::string_view OFFLINE_WAITING = "Offline, {} waiting";
inline constexpr std::string_view UP_TO_DATE = "Up to date";

// Gates and errors.
inline constexpr std::string_view TOKEN_REJECTED =
    "Needs your sign-in: the host no longer accepts the stored one.";
inline constexpr std::string_view STARTED_OVER_PREFIX = "The repository was started over from ";
// Takes two arguments placed back to back, followed by the instruction to choose.
inline constexpr std::string_view STARTED_OVER_GATE = "{}{}. Choose how to continue first.";
// RUNNER_NO_TOKEN and NO_TOKEN cover the same missing token with different wording and
// punctuation.
inline constexpr std::string_view RUNNER_NO_TOKEN =
    "Needs your sign-in: no token is stored for the repository";
inline constexpr std::string_view NO_TOKEN =
    "No token is stored for this repository. Sign in again, or enter one in Settings.";
inline constexpr std::string_view HTTPS_ONLY = "Orvu syncs over https only";
// One placeholder, before the colon, filled by the caller.
inline constexpr std::string_view PLAIN_HTTP =
    "{}: this space's address starts with http://, which would send its token unprotected. "
    "Connect it to the https:// address in the sync card.";
inline constexpr std::string_view SHARED_FOLDER =
    "{}: this space still syncs through a shared folder, which Orvu no longer supports. Connect "
    "it to GitLab or GitHub in the sync card.";
inline constexpr std::string_view OFFLINE_ERROR = "Could not reach the repository: {}";
// Same text as the OFF headline, kept as a separate error constant.
inline constexpr std::string_view SYNC_IS_OFF = "Sync is off";
inline constexpr std::string_view NO_REPOSITORY = "No repository is connected";
inline constexpr std::string_view UNKNOWN_ACTION = "Unknown sync action: {}";
inline constexpr std::string_view NO_ORGANIZATION = "No organization is signed in";
inline constexpr std::string_view SYNC_TASK_FAILED = "Sync task failed: {}";
inline constexpr std::string_view ALREADY_RUNNING = "already running";
// Filled with the error's display text in settle_one and logged as a warning; the leave still
// counts as settled.
inline constexpr std::string_view LEAVE_DATA_LEFT =
    "A settled leave's data did not all come off: {}";

}  // namespace orvu::gitsync::texts
