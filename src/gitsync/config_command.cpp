/*
 * Implements the commands that show, change and remove a space's git sync connection, each
 * starting with db::space_guard and the signed-in space folder. git_sync_update trims and checks
 * the new address. It vets the host kind and visibility with the given or stored token and keeps
 * the stored timestamps and reset mark. When the address or branch changes, it clears the
 * repository copy. It then stores a new token, or carries the sign-in over, and writes the config
 * last. git_sync_disconnect drops the token and clears the sync folder.
 */
#include "gitsync/config_command.hpp"

#include <system_error>

#include "core/app_data.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/repo_checks.hpp"
#include "gitsync/texts.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/refusal.hpp"
#include "hosts/token_store.hpp"

namespace orvu::gitsync {

namespace {

// The answer's shape comes from hosts::git_sync_state_json.
std::string answer(const std::optional<hosts::GitConfig>& config, bool has_token) {
  return json_text(hosts::git_sync_state_json(config, has_token));
}

// Errors are ignored; a path that does not exist is simply left alone.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The stored sign-in follows a repository that moved on the same server, unless its token is the
// server's GitLab token, which covers both addresses already.
void carry_signin_over(const std::filesystem::path& app_dir, const std::filesystem::path& sync_dir,
                       std::string_view old_remote, std::string_view new_remote) {
  // The same repository key means the addresses name one repository, so nothing needs moving.
  if (hosts::repo_address_key(old_remote) == hosts::repo_address_key(new_remote)) return;
  const auto old_host = hosts::https_host(old_remote);
  const auto new_host = hosts::https_host(new_remote);
  // A sign-in is only carried over between two https addresses on the same host; an unparseable
  // address stops it.
  if (!old_host || !new_host || *old_host != *new_host) return;
  const auto server_key = hosts::gitlab_server_key(old_remote);
  if (server_key && *server_key == hosts::repo_token_key(old_remote)) return;
  const auto signin = hosts::load_stored_signin(app_dir, old_remote);
  if (!signin) return;
  hosts::store_signin(new_remote, *signin);
  // The old address's token is replaced only when no other space still uses that address.
  if (!hosts::token_shared_by_other_space(app_dir, sync_dir, old_remote))
    hosts::repo_token_replace(old_remote);
}

}  // namespace

bool config_has_token(const std::filesystem::path& app_data_dir,
                      const std::optional<hosts::GitConfig>& config) {
  // No config means no token. An address that is not a web address needs none and counts as having
  // one. A rejected token counts as absent until a new one is stored.
  if (!config) return false;
  if (!hosts::is_http_url(config->remote)) return true;
  if (config->token_rejected_at) return false;
  return repo_has_token(app_data_dir, config->remote);
}

std::string git_sync_config(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const auto config = hosts::read_git_config(folder.dir);
  return answer(config, config_has_token(app_dir, config));
}

std::string git_sync_update(const UpdateArgs& args) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const auto old = hosts::read_git_config(folder.dir);
  if (!old) throw AppError::other(std::string(texts::NO_REPOSITORY));

  hosts::GitConfig config = args.config;
  // Trimmed before the check and the comparisons, so a change in surrounding whitespace alone is
  // not a change of address.
  config.remote = std::string(core::trim_unicode_space(config.remote));
  // A changed address is vetted like a new connection before anything is removed or stored.
  https_remote_check(config.remote);
  config.transport = "https";
  // "gitlab" is kept only when the address is unchanged and was already marked gitlab; otherwise
  // the kind is derived from the address.
  config.host_kind = config.remote == old->remote && old->host_kind == "gitlab"
                         ? "gitlab"
                         : hosts::host_kind_of(config.remote);
  // A blank or whitespace-only token counts as none given; a real one is stored trimmed.
  const std::optional<std::string> given =
      args.token && !core::trim_unicode_space(*args.token).empty()
          ? std::optional<std::string>(std::string(core::trim_unicode_space(*args.token)))
          : std::nullopt;
  // Team folders and changed addresses are checked with the token given now, or the stored one for
  // the new address.
  if (folder.is_team || config.remote != old->remote) {
    const auto token = given ? given : repo_token_for_command(app_dir, config.remote);
    if (folder.is_team) config.host_kind = team_host_check(config.remote, config.host_kind, token);
    if (config.remote != old->remote) {
      const RepoVisibility visibility = repo_visibility_check(config.remote, token);
      // A verdict of 1 refuses the update with the check's note; any other verdict lets it go on.
      if (visibility.verdict == 1) throw AppError::other(visibility.note);
    }
  }
  // A blank branch keeps the old branch. The connection time, rejection time and reset mark come
  // from the stored config, never from the arguments.
  if (core::trim_unicode_space(config.branch).empty()) config.branch = old->branch;
  config.connected_at = old->connected_at;
  config.token_rejected_at = old->token_rejected_at;
  config.reset_by = old->reset_by;

  // The repository copy, base commit and pending import belong to the old address or branch and go
  // with the reset mark. Because this runs after every check, a refused update removes nothing.
  if (config.remote != old->remote || config.branch != old->branch) {
    remove_quietly(folder.dir / hosts::REPO_DIR);
    remove_quietly(folder.dir / "base-commit");
    remove_quietly(folder.dir / "import-pending");
    config.reset_by.reset();
  }
  // A new token also resets the unconfirmed refusals and clears the stored rejection.
  if (given) {
    store_repo_token(config.remote, *given);
    hosts::reset_unconfirmed_refusals();
    config.token_rejected_at.reset();
  } else if (config.remote != old->remote && hosts::is_http_url(config.remote)) {
    carry_signin_over(app_dir, folder.dir, old->remote, config.remote);
  }
  // Written last, so any refusal above leaves the stored config as it was.
  hosts::git_sync_write_config(folder.dir, config);
  return answer(config, config_has_token(app_dir, config));
}

std::string git_sync_disconnect(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  if (const auto config = hosts::read_git_config(folder.dir)) {
    try {
      hosts::repo_token_delete(config->remote);
      if (!hosts::token_shared_by_other_space(app_dir, folder.dir, config->remote))
        hosts::repo_token_replace(config->remote);
    } catch (const std::exception&) {
      // The connection goes all the same; a token left behind is harmless without git.json.
    }
  }
  // The folder is cleared even when there was no config or the token removal failed.
  hosts::clear_space_sync_folder(folder.dir);
  std::error_code ec;
  // A missing marker is fine; the error code is ignored.
  std::filesystem::remove(folder.dir / connect_texts::CHOICE_MARKER, ec);
  // The command answers JSON null.
  return "null";
}

}  // namespace orvu::gitsync
