// The spaces that sync through git on this computer, and what a new sign-in does to them: the
// refusal mark of every space on the same stored token is cleared and every space's sync status
// is refreshed so that the scheduler tries again soon.
//
// Thread safety: any thread. space_status_entry takes the sync registry's lock for its loop only;
// the others read and write `git.json` files without a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hosts/git_config.hpp"

namespace orvu::hosts {

struct ConnectedSpace {
  std::string space_id;  // the signed-in person's id for the personal space (empty when none)
  std::filesystem::path dir;
  bool is_team = false;
};

// The personal sync folder, then every team space folder that holds a git configuration.
std::vector<ConnectedSpace> list_connected_spaces(const std::filesystem::path& app_data_dir);

// Clears `token_rejected_at` of every connected space whose remote has the address's repository
// key, then refreshes the sync status of all spaces. Never fails.
void connected_space_for_repo(const std::filesystem::path& app_data_dir, std::string_view address);

// Every space's retry wait cleared, a sync nudged, a last error that is a sign-in failure cleared.
void space_status_entry();

// {"config": the configuration in `git.json`'s order or null, "has_token": flag}.
nlohmann::ordered_json git_sync_state_json(const std::optional<GitConfig>& config, bool has_token);

}  // namespace orvu::hosts
