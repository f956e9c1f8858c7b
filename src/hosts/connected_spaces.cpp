/*
 * Lists the spaces whose folders may hold a git configuration and, after a new sign-in, lifts an
 * earlier refusal. connected_space_for_repo clears the refusal marks stored in the files. It then
 * calls space_status_entry, which clears the in-memory retry waits and sign-in errors under the
 * registry lock.
 */
#include "hosts/connected_spaces.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "hosts/addresses.hpp"
#include "hosts/refusal.hpp"

namespace orvu::hosts {

std::vector<ConnectedSpace> list_connected_spaces(const std::filesystem::path& app_data_dir) {
  std::vector<ConnectedSpace> spaces;
  // The personal space comes first and is always listed, even without a git.json; its id is empty
  // when registry_context has none.
  spaces.push_back(ConnectedSpace{core::registry_context().value_or(""),
                                  core::space_sync_dir(app_data_dir, "", false).dir, false});
  for (const std::string& id : list_sync_spaces(app_data_dir)) {
    // A team space whose folder cannot be resolved is left out rather than failing the whole list.
    try {
      spaces.push_back(ConnectedSpace{id, core::space_sync_dir(app_data_dir, id, true).dir, true});
    } catch (const AppError&) {
    }
  }
  return spaces;
}

void connected_space_for_repo(const std::filesystem::path& app_data_dir, std::string_view address) {
  const std::string key = repo_address_key(address);
  for (const ConnectedSpace& space : list_connected_spaces(app_data_dir)) {
    auto config = read_git_config(space.dir);
    // Matching by repo_address_key lets one GitHub sign-in clear every GitHub web space at once. A
    // space without a refusal mark is not rewritten.
    if (!config || repo_address_key(config->remote) != key || !config->token_rejected_at) continue;
    config->token_rejected_at.reset();
    try {
      // A failed write is ignored, and that space keeps its refusal mark.
      git_sync_write_config(space.dir, *config);
    } catch (const AppError&) {
    }
  }
  space_status_entry();
}

void space_status_entry() {
  auto registry = core::registry_lock();
  for (auto& [id, state] : registry->space_states) {
    state.retry_after.reset();
    state.nudge = true;
    if (state.last_error && is_auth_failure_text(*state.last_error)) state.last_error.reset();
  }
}

nlohmann::ordered_json git_sync_state_json(const std::optional<GitConfig>& config, bool has_token) {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["config"] = config ? git_config_json(*config) : nlohmann::ordered_json();
  state["has_token"] = has_token;
  return state;
}

}  // namespace orvu::hosts
