// Spaces and the space guard.
//
// A space is a row of `organizations`: the personal space carries its person's user id, a team
// space a UUID text. These helpers find a space's sync folder, its workspace bookkeeping key, a
// person's role in it, and decide whether the signed-in person may act on it (space_guard).
//
// Folder layout under the application data folder (named here, never created):
//   sync/                 the personal space's sync folder (also holds machine.json)
//   sync/spaces/<uuid>/   one folder per team space
//
// Thread safety: any thread. is_team_space, space_role and workspace_scope_key run on a connection
// whose database guard the caller holds and take no lock. space_guard and signed_in_space_dir take
// the database guard themselves, so their caller must not hold it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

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

// True when `organizations` has the id with kind 'team'; any failure gives false.
bool is_team_space(sqlite3* connection, std::string_view space_id);

// "workspace" for the personal space (and any id that is no team space), "workspace@<id>" for a
// team space. Never fails.
std::string workspace_scope_key(sqlite3* connection, std::string_view space_id);

// The personal folder `sync`, or for a team space `sync/spaces/<id>`; a team id that is not a
// canonical UUID text fails with Other "Not a team space", so that no other text (a path, "..")
// chooses a folder.
SpaceFolder space_sync_dir(const std::filesystem::path& app_data_dir, std::string_view space_id,
                           bool is_team);

// The folder of the space the page named, its kind read under the database guard. A blank id
// fails with "No one is signed in"; the guard's failures and "Not a team space" pass through. An
// id that names no space gets the personal folder.
SpaceFolder signed_in_space_dir(const std::filesystem::path& app_data_dir,
                                std::string_view space_id);

// The role of a text, compared exactly: "owner", "member", "reader"; anything else none.
std::optional<SpaceRole> role_name_index(std::string_view role);

// The person's role in the space. The host's word (space_host_me) comes first, and a row there
// with no role means the host no longer lists them; without such a row, the active member row.
// Any database failure gives none.
std::optional<SpaceRole> space_role(sqlite3* connection, std::string_view space_id,
                                    std::string_view user_id);

// Passes when someone is signed in and the space is their personal space (the signed-in id, byte
// for byte) or a team space where they hold a role. Otherwise Other "No one is signed in" or
// "This space is not one of yours.", the latter also for any database failure on the way.
void space_guard(std::string_view space_id);

}  // namespace orvu::core
