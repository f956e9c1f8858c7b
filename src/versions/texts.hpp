// Every text the versions and trash commands show or write, in one place.
#pragma once

#include <string_view>

namespace orvu::versions::texts {

inline constexpr std::string_view TARGET = "orvu_desktop_lib::commands::versions";

// Version sources, kinds and reasons as the page sends and receives them.
inline constexpr std::string_view SOURCE_LOCAL = "local";
inline constexpr std::string_view SOURCE_SYNC = "sync";
inline constexpr std::string_view KIND_FILE = "file";
inline constexpr std::string_view KIND_RECORD = "record";
inline constexpr std::string_view REASON_SYNC = "sync";
inline constexpr std::string_view DEFAULT_SNAPSHOT_REASON = "agent";

// Labels of local versions.
inline constexpr std::string_view WHO_RESTORE = "before a restore";
inline constexpr std::string_view WHO_AGENT = "before Orvu's edit";
inline constexpr std::string_view WHO_USER = "you, on {}";
// Sync commits are authored by "Orvu on <computer>": the listing names the computer.
inline constexpr std::string_view SYNC_AUTHOR_PREFIX = "Orvu on ";

// A space connected to a repository has this file in its sync folder.
inline constexpr std::string_view GIT_CONFIG_FILE = "git.json";

inline constexpr std::string_view VERSION_GONE = "That version is no longer kept";
inline constexpr std::string_view OTHER_SPACES_REPOSITORY =
    "That version is in another space's repository.";
inline constexpr std::string_view SAY_WHICH_ITEM = "Say which file or record";
inline constexpr std::string_view NO_SUCH_FILE_IN_VERSION = "That version has no such file";
inline constexpr std::string_view SAY_WHICH_RECORD = "Say which record";
inline constexpr std::string_view SAY_WHICH_FILE = "Say which file";
inline constexpr std::string_view UNKNOWN_TABLE = "Unknown table";
inline constexpr std::string_view NOT_A_WORKSPACE_PATH = "Not a workspace path";
inline constexpr std::string_view UNKNOWN_KIND = "Unknown kind";
inline constexpr std::string_view NOT_AN_OBJECT = "invalid type: {}, expected a map";

// The trash.
inline constexpr std::string_view KIND_ITEM = "item";
inline constexpr std::string_view TITLE_MANUAL = "A manual";
inline constexpr std::string_view TITLE_CASE = "A case";
inline constexpr std::string_view TITLE_KNOWLEDGE = "A piece of knowledge";
inline constexpr std::string_view TITLE_IT = "it";

inline constexpr std::string_view SYNC_RUNNING = "A sync is running. Restore again in a moment.";
inline constexpr std::string_view CANNOT_BE_BROUGHT_BACK = "That cannot be brought back.";
inline constexpr std::string_view NO_LONGER_KEPT =
    "That is no longer kept: deleted things are kept for 60 days.";
inline constexpr std::string_view BACK_ALREADY = "It is back already.";
// Any base time ahead of the clock is refused, so the text names no margin.
inline constexpr std::string_view DELETED_AHEAD_OF_CLOCK =
    "That was deleted at a time ahead of this computer's clock (one of the two computers' clocks "
    "is wrong), so it cannot come back until that time has passed.";
inline constexpr std::string_view PARENT_GONE =
    "That cannot come back now: what it belongs to is gone.";

}  // namespace orvu::versions::texts
