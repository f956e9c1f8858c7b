// Spaces and the space guard.
//
// A space is a row of `organizations`: the personal space carries its person's user id, a team
// space a UUID text. These helpers name a space's sync folder and the roles; the queries that
// read the database (the space guard among them) are in db/spaces.hpp.
//
// Folder layout under the application data folder (named here, never created):
//   sync/                 the personal space's sync folder (also holds machine.json)
//   sync/spaces/<uuid>/   one folder per team space
//
// Thread safety: pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::core {

inline constexpr const char* NO_ONE_SIGNED_IN_TEXT = "No one is signed in";
inline constexpr const char* NOT_YOUR_SPACE_TEXT = "This space is not one of yours.";
inline constexpr const char* NOT_A_TEAM_SPACE_TEXT = "Not a team space";

inline constexpr const char* SYNC_DIR_NAME = "sync";
inline constexpr const char* TEAM_SPACES_DIR_NAME = "spaces";
inline constexpr const char* WORKSPACE_SCOPE = "workspace";

struct SpaceFolder {
  std::string space_id;  // exactly as the caller gave it
  std::filesystem::path dir;
  bool is_team = false;
};

// Declaration order is the role number: owner 0, member 1, reader 2.
enum class SpaceRole { Owner = 0, Member = 1, Reader = 2 };

// A canonical UUID text: 36 bytes, '-' at 8, 13, 18 and 23, ASCII hex digits (either case)
// elsewhere. Version and variant are not checked.
bool is_uuid(std::string_view text);

// The personal folder `sync`, or for a team space `sync/spaces/<id>`; a team id that is not a
// canonical UUID text fails with Other "Not a team space", so that no other text (a path, "..")
// chooses a folder.
SpaceFolder space_sync_dir(const std::filesystem::path& app_data_dir, std::string_view space_id,
                           bool is_team);

// The role of a text, compared exactly: "owner", "member", "reader"; anything else none.
std::optional<SpaceRole> role_name_index(std::string_view role);

}  // namespace orvu::core
