// Taking a person's part of a team space off this computer.
#include "hosts/git_config.hpp"
#include "hosts/team_spaces.hpp"

#include "core/error.hpp"

namespace orvu::hosts {

bool remove_space_sync_setup(const std::filesystem::path& app_data_dir, std::string_view space_id,
                             std::string_view person_id) {
  bool other_stays = false;
  std::optional<std::vector<std::filesystem::path>> paths;
  db::run_with_database([&](const db::DbGuard& db) {
    TeamSpaces& team = team_spaces();
    other_stays = team.other_local_member_active(db, space_id, person_id);
    if (other_stays)
      team.return_own_chats(db, space_id, person_id);
    else
      paths = team.take_space_off_computer(db, app_data_dir, space_id, person_id);
  });
  // Files go after the guard is released: removing a clone can take a while.
  if (paths) {
    remove_listed_paths(*paths);
    try {
      remove_space_git_setup(app_data_dir, core::space_sync_dir(app_data_dir, space_id, true));
    } catch (const AppError&) {
      // An id that names no team folder has none to remove.
    }
  }
  forget_space_status(space_id);
  return other_stays;
}

}  // namespace orvu::hosts
