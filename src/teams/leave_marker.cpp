/*
 * The leaving marker is found in the space's sync folder and read as a first line and an optional
 * second line. leave_marker_state turns it into a state: None without a marker, Pending while it
 * is under three days old or its time cannot be read, and after that OwnStale or OthersStale by
 * who wrote it.
 */
#include "teams/leave_marker.hpp"

#include "core/error.hpp"
#include "core/spaces.hpp"
#include "core/time_text.hpp"
#include "hosts/leave.hpp"

namespace orvu::teams {

namespace {
// Three days in milliseconds: 3 × 24 × 3600 × 1000.
constexpr std::int64_t SETTLED_AFTER_MS = 259'200'000;  // three days
}

std::optional<std::filesystem::path> read_space_marker(const std::filesystem::path& app_data_dir,
                                                       std::string_view space_id) {
  if (!core::is_uuid(space_id)) return std::nullopt;
  return core::space_sync_dir(app_data_dir, space_id, true).dir / hosts::LEAVING_MARKER_FILE;
}

std::optional<std::pair<std::string, std::optional<std::string>>> read_marker_lines(
    const std::filesystem::path& app_data_dir, std::string_view space_id) {
  const auto path = read_space_marker(app_data_dir, space_id);
  if (!path) return std::nullopt;
  return hosts::read_text_file_opt(*path);
}

MarkerState leave_marker_state(const std::filesystem::path& app_data_dir, std::string_view space_id,
                               std::string_view user_id) {
  const auto lines = read_marker_lines(app_data_dir, space_id);
  if (!lines) return MarkerState::None;
  const auto started = core::parse_time_ms(lines->first);
  // Pending while started is later than now minus three days; for example, a marker started one
  // day ago has started > now − 3 days, so it is still pending.
  if (!started || core::now_ms() - SETTLED_AFTER_MS < *started) return MarkerState::Pending;
  // A stale marker naming no one counts as this person's own.
  if (!lines->second || *lines->second == user_id) return MarkerState::OwnStale;
  return MarkerState::OthersStale;
}

}  // namespace orvu::teams
