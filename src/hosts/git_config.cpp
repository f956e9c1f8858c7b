/*
 * Reads and writes a space's git.json through the strict JSON record reader and writer, and tears
 * a space's git set-up down. The teardown runs in order. First the typed token goes, and the
 * shared token goes only when no other space keys to it. Then git.json, the clone and the markers
 * are removed, and finally, for a team space, the folder itself.
 */
#include "hosts/git_config.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/sync_lock.hpp"
#include "hosts/addresses.hpp"
#include "hosts/internal/files.hpp"

namespace orvu::hosts {

namespace fs = std::filesystem;

std::optional<GitConfig> parse_git_config(std::string_view text) {
  try {
    const nlohmann::json value = json::parse_strict(text);
    // The record reader also takes arrays; this file is an object, and so is its `include`.
    if (!value.is_object()) return std::nullopt;
    if (auto it = value.find("include"); it != value.end() && !it->is_object()) return std::nullopt;
    return json::read<GitConfig>(value);
  } catch (const AppError&) {
    return std::nullopt;
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json git_config_json(const GitConfig& config) {
  return json::write(config);
}

std::string git_config_text(const GitConfig& config) {
  try {
    // Indents by two spaces and keeps non-ASCII text as UTF-8 rather than escaping it; the strict
    // handler throws on invalid UTF-8 instead of replacing it.
    return git_config_json(config).dump(2, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
}

std::optional<GitConfig> read_git_config(const fs::path& sync_dir) {
  auto text = files::read_whole(sync_dir / GIT_CONFIG_FILE);
  if (!text) return std::nullopt;
  return parse_git_config(*text);
}

void git_sync_write_config(const fs::path& sync_dir, const GitConfig& config) {
  std::error_code ec;
  fs::create_directories(sync_dir, ec);
  // A failure to create the folders stops the write before any file is touched.
  if (ec) throw AppError::io(ec);
  // NOTE: replaced by rename rather than truncated in place: a write cut short must not leave a
  // file that reads as "not connected".
  files::replace_file(sync_dir / GIT_CONFIG_FILE, git_config_text(config));
}

std::vector<std::string> list_sync_spaces(const fs::path& app_data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(app_data_dir / core::SYNC_DIR_NAME / core::TEAM_SPACES_DIR_NAME, ec);
  if (ec) return ids;
  // A failing step of the iteration ends the listing with whatever was found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code file_ec;
    // Only folders named as UUIDs count, and only when git.json inside them is a regular file.
    if (core::is_uuid(name) && fs::is_regular_file(it->path() / GIT_CONFIG_FILE, file_ec))
      ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool token_shared_by_other_space(const fs::path& app_data_dir, const fs::path& sync_dir,
                                 std::string_view remote) {
  // Spaces are compared by repo_token_key, so two spaces share a token when their addresses
  // resolve to the same stored entry, such as two GitHub web repositories under the account key.
  const std::string key = repo_token_key(remote);
  std::vector<fs::path> folders;
  for (const std::string& id : list_sync_spaces(app_data_dir)) {
    try {
      folders.push_back(core::space_sync_dir(app_data_dir, id, true).dir);
    } catch (const AppError&) {
    }
  }
  // The personal folder is checked after the team folders, and the caller's own folder is skipped
  // by path equality.
  folders.push_back(core::space_sync_dir(app_data_dir, "", false).dir);
  for (const fs::path& folder : folders) {
    if (folder == sync_dir) continue;
    auto config = read_git_config(folder);
    if (config && repo_token_key(config->remote) == key) return true;
  }
  return false;
}

void clear_space_sync_folder(const fs::path& sync_dir) {
  std::error_code ec;
  // Each step ignores its error, so a partly cleared folder still gets as far as it can.
  fs::remove(sync_dir / GIT_CONFIG_FILE, ec);
  files::remove_path(sync_dir / REPO_DIR);
  for (std::string_view marker : SYNC_MARKER_FILES) fs::remove(sync_dir / marker, ec);
}

void remove_listed_paths(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) files::remove_path(path);
}

void forget_space_status(std::string_view space_id) {
  auto registry = core::registry_lock();
  if (auto it = registry->space_states.find(space_id); it != registry->space_states.end())
    registry->space_states.erase(it);
}

void remove_space_git_setup(const fs::path& app_data_dir, const core::SpaceFolder& folder) {
  // Without a readable git.json no token is touched; only the folder's content goes.
  if (auto config = read_git_config(folder.dir)) {
    repo_token_delete(config->remote);
    // The typed token always goes, but the token key's entry goes only when no other space keys to
    // it, so removing one GitHub space does not sign out the others.
    if (!token_shared_by_other_space(app_data_dir, folder.dir, config->remote))
      repo_token_replace(config->remote);
  }
  clear_space_sync_folder(folder.dir);
  // A team folder goes whole; the personal folder stays with whatever else it holds.
  if (folder.is_team) files::remove_path(folder.dir);
}

}  // namespace orvu::hosts
