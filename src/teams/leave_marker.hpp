// The "leaving" marker of a team space's sync folder while a leave is under way on this computer:
// the time the leave started and the leaving person's id, one line each.
//
// Thread safety: any thread; files only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvu::teams {

enum class MarkerState {
  None = 0,         // no marker, or one that does not read
  Pending = 1,      // younger than three days (whoever wrote it), or its time does not read
  OwnStale = 2,     // older, written by this person or naming no one
  OthersStale = 3,  // older, written by another person
};

// The marker's path; none when the id names no team folder (not a UUID).
std::optional<std::filesystem::path> read_space_marker(const std::filesystem::path& app_data_dir,
                                                       std::string_view space_id);

// The marker's first line and optional second line.
std::optional<std::pair<std::string, std::optional<std::string>>> read_marker_lines(
    const std::filesystem::path& app_data_dir, std::string_view space_id);

MarkerState leave_marker_state(const std::filesystem::path& app_data_dir, std::string_view space_id,
                               std::string_view user_id);

}  // namespace orvu::teams
