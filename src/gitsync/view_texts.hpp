// The texts of the commands that look into a space's repository and of the start-over, in one
// place.
#pragma once

#include <string_view>

namespace orvu::gitsync::view_texts {

inline constexpr std::string_view CHANGES_TASK_FAILED = "Changes task failed: {}";
inline constexpr std::string_view HISTORY_TASK_FAILED = "History task failed: {}";
inline constexpr std::string_view COMMIT_TASK_FAILED = "Commit task failed: {}";
inline constexpr std::string_view START_OVER_TASK_FAILED = "Start-over task failed: {}";

inline constexpr std::string_view NOT_A_WORKSPACE_PATH = "Not a workspace path";
inline constexpr std::string_view UNKNOWN_TABLE = "Unknown table";
inline constexpr std::string_view MALFORMED_ID = "Malformed id";
inline constexpr std::string_view NOT_A_TEXT_FILE = "not a text file";
inline constexpr std::string_view TOO_LARGE = "too large to show";

inline constexpr std::string_view ORVU_ON = "Orvu on ";

}  // namespace orvu::gitsync::view_texts
