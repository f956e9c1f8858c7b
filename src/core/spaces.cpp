/*
 * Validates space ids and maps a space to its sync folder and a role text to its SpaceRole.
 * space_sync_dir uses is_uuid so that only a canonical UUID can choose a team folder.
 */
#include "core/spaces.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace orvu::core {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "123e4567-e89b-12d3-a456-426614174000" the dashes sit at 8, 13, 18 and 23.
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

SpaceFolder space_sync_dir(const std::filesystem::path& app_data_dir, std::string_view space_id,
                           bool is_team) {
  const std::filesystem::path base = app_data_dir / SYNC_DIR_NAME;
  // A personal space id is not checked: it shares the one sync folder and never becomes a path
  // part.
  if (!is_team) return SpaceFolder{std::string(space_id), base, false};
  if (!is_uuid(space_id)) throw AppError::other(NOT_A_TEAM_SPACE_TEXT);
  return SpaceFolder{std::string(space_id), base / TEAM_SPACES_DIR_NAME / std::string(space_id),
                     true};
}

std::optional<SpaceRole> role_name_index(std::string_view role) {
  if (role == "owner") return SpaceRole::Owner;
  if (role == "member") return SpaceRole::Member;
  if (role == "reader") return SpaceRole::Reader;
  return std::nullopt;
}

}  // namespace orvu::core
