// A space's git configuration: the file `git.json` in the space's sync folder, beside the clone
// (never inside it, so it is not synced), and the removal of a space's sync set-up.
//
// Reading is strict and never fails: a missing file, a duplicate key, a value of the wrong type,
// a byte-order mark or trailing text all read as no configuration, which callers treat as an
// unconnected space. Unknown keys are skipped and dropped at the next write.
//
// Thread safety: any thread; no lock of its own. The writer replaces the file by renaming a
// complete copy over it, so a concurrent reader sees the old or the new file, never a torn one.
// The removals block on files and the credential store; remove_space_sync_setup takes the
// database guard itself, so its caller must not hold it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "core/spaces.hpp"
#include "core/sync_include.hpp"

namespace orvu::hosts {

inline constexpr const char* GIT_CONFIG_FILE = "git.json";
inline constexpr const char* REPO_DIR = "repo";
inline constexpr std::string_view SYNC_MARKER_FILES[] = {"base-commit", "import-pending", "no-base",
                                                         "waiting"};

using core::SyncInclude;

struct GitConfig {
  std::string remote;
  std::string transport;
  std::string branch;
  std::string username;
  std::string author_name;
  std::string author_email;
  SyncInclude include;
  bool auto_sync = true;
  std::optional<std::string> token_rejected_at;
  std::optional<std::string> reset_by;
  std::string connected_at;
  std::string host_kind;
  bool operator==(const GitConfig&) const = default;

  static constexpr std::string_view record_name = "GitConfig";
  static constexpr auto fields() {
    using R = GitConfig;
    return std::tuple{json::required("remote", &R::remote),
                      json::required("transport", &R::transport),
                      json::required("branch", &R::branch),
                      json::required("username", &R::username),
                      json::required("author_name", &R::author_name),
                      json::required("author_email", &R::author_email),
                      json::required("include", &R::include),
                      json::optional("auto", &R::auto_sync),
                      json::optional("token_rejected_at", &R::token_rejected_at),
                      json::optional("reset_by", &R::reset_by),
                      json::required("connected_at", &R::connected_at),
                      json::required("host_kind", &R::host_kind)};
  }
};

// The configuration as the text of `git.json`, or none when it does not read.
std::optional<GitConfig> parse_git_config(std::string_view text);
// The file's text: two-space indentation, all twelve keys, no line break after the last "}".
// AppError(Json) when a text is not valid UTF-8.
std::string git_config_text(const GitConfig& config);
// The configuration in the file's key order, as the git sync state carries it.
nlohmann::ordered_json git_config_json(const GitConfig& config);

std::optional<GitConfig> read_git_config(const std::filesystem::path& sync_dir);
// Creates the folder as needed and replaces `git.json`; AppError(Io) or AppError(Json).
void git_sync_write_config(const std::filesystem::path& sync_dir, const GitConfig& config);

// Ids of the team spaces on this computer with a `git.json`, in byte order; never the personal
// space.
std::vector<std::string> list_sync_spaces(const std::filesystem::path& app_data_dir);

// True when another connected space uses the same stored token (the same token key).
bool token_shared_by_other_space(const std::filesystem::path& app_data_dir,
                                 const std::filesystem::path& sync_dir, std::string_view remote);

// Removes `git.json`, the clone and the sync engine's markers; the folder and other files stay.
void clear_space_sync_folder(const std::filesystem::path& sync_dir);
// Removes every listed path that exists (folders with their content); failures ignored.
void remove_listed_paths(const std::vector<std::filesystem::path>& paths);
// Drops the space's entry from the sync registry.
void forget_space_status(std::string_view space_id);
// The stored tokens of the space's repository (unless another space shares them), the sync
// folder's content and, for a team space, the folder itself. Never fails.
void remove_space_git_setup(const std::filesystem::path& app_data_dir,
                            const core::SpaceFolder& folder);
// Takes the person's part of a team space off this computer: when another account of this
// computer is still an active member only the person's own chats go home; otherwise the space's
// data and files go, with its git set-up. The registry entry goes in both cases. Answers whether
// another account stays; fails only with the error of the database step.
bool remove_space_sync_setup(const std::filesystem::path& app_data_dir, std::string_view space_id,
                             std::string_view person_id);

}  // namespace orvu::hosts
