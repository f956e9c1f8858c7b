/*
 * Implements git_sync_connect and git_sync_join, both of which end in connect_sync_step. Connect
 * first cleans up the settings it is given: it trims the remote, defaults the branch to "main",
 * forces https, derives the host kind and fills in a default author. It then checks the address,
 * the team host and the repository's visibility, stores a given token and writes the config before
 * the first sync. Join reads the stored config instead. When another computer started the
 * repository over, join rebuilds the working copy, checks its manifest and resets the bookkeeping
 * before the step, then clears reset_by once the step succeeds.
 */
#include "gitsync/connect.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/merge.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/repo_checks.hpp"
#include "gitsync/space_rows.hpp"
#include "gitsync/status.hpp"
#include "gitsync/texts.hpp"
#include "gitsync/transport.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/refusal.hpp"
#include "hosts/token_store.hpp"
#include "syncimport/source.hpp"

namespace orvu::gitsync {

namespace t = connect_texts;

namespace {

// Returns nullopt for absent or whitespace-only text; otherwise it returns the text untrimmed, so
// callers still trim it before they use it.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || core::trim_unicode_space(*text).empty()) return std::nullopt;
  return text;
}

// Copies the trimmed view into an owned string so the result does not point into the argument.
std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_space(text));
}

// The error_code overload swallows every failure, and a path that does not exist is simply a
// no-op.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A fresh working copy of the started-over repository, with no base to merge against.
void reset_working_copy(const core::SpaceFolder& folder, const hosts::GitConfig& config,
                        const std::optional<std::string>& token) {
  // The old repository directory is deleted first, so open_or_init_repo starts from an empty
  // repository on config.branch rather than reusing old history.
  const std::filesystem::path repo_dir = folder.dir / hosts::REPO_DIR;
  remove_quietly(repo_dir);
  Repository repo = open_or_init_repo(repo_dir, config.branch);
  ensure_origin_remote(repo.get(), config.remote);
  Signature signature = sync_signature(config);
  // Only when the fetch yields something is it merged into the empty repository; otherwise the
  // working copy stays empty.
  if (auto fetched = fetch_remote_branch(repo.get(), config, token))
    merge_remote(repo.get(), *fetched, config, signature.get());
  // Files tied to the old history are removed, and a no-base marker is written so later runs start
  // without a merge base; a failure writing the marker is ignored.
  remove_quietly(folder.dir / "base-commit");
  remove_quietly(folder.dir / "import-pending");
  try {
    write_marker_file(folder.dir / "no-base");
  } catch (const AppError&) {
  }
}

}  // namespace

std::string git_sync_connect(const ConnectArgs& args, core::CallContext& call) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  hosts::GitConfig config = args.config;
  // Trimming comes before the empty check, so an address made only of whitespace also fails with
  // ENTER_URL.
  config.remote = trimmed(config.remote);
  if (config.remote.empty()) throw AppError::other(std::string(t::ENTER_URL));
  // A blank branch becomes "main"; a non-blank branch is kept exactly as given, untrimmed.
  if (core::trim_unicode_space(config.branch).empty()) config.branch = "main";
  https_remote_check(config.remote);
  // Transport and host kind are overwritten whatever the caller sent, after the https check of the
  // trimmed address.
  config.transport = "https";
  config.host_kind = hosts::host_kind_of(config.remote);
  const std::optional<std::string> given = non_blank(args.token);
  // Team spaces check the host with the given token when it is non-blank, else with the one stored
  // for this remote; the check's answer replaces host_kind.
  if (folder.is_team) {
    const auto token =
        given ? std::optional(trimmed(*given)) : repo_token_for_command(app_dir, config.remote);
    config.host_kind = team_host_check(config.remote, config.host_kind, token);
  }
  if (core::trim_unicode_space(config.author_name).empty())
    config.author_name = fmt::format(t::DEFAULT_AUTHOR, core::machine_identity(app_dir).name);
  if (core::trim_unicode_space(config.author_email).empty())
    config.author_email =
        core::machine_identity(app_dir).id + "@" + std::string(t::AUTHOR_MAIL_DOMAIN);
  // The stored token is looked up even when one is given, because it is needed for the
  // missing-token branch below. The visibility check prefers the given token, untrimmed. A verdict
  // of 1 aborts before any token is stored or config written.
  const std::optional<std::string> stored = repo_token_for_command(app_dir, config.remote);
  const RepoVisibility visibility = repo_visibility_check(config.remote, given ? given : stored);
  if (visibility.verdict == 1) throw AppError::other(visibility.note);
  // A given token is stored trimmed. With no given and no stored token, connect fails with
  // ENTER_TOKEN and writes no config.
  if (given) {
    store_repo_token(config.remote, trimmed(*given));
    hosts::reset_unconfirmed_refusals();
    hosts::connected_space_for_repo(app_dir, config.remote);
  } else if (!stored) {
    throw AppError::other(std::string(t::ENTER_TOKEN));
  }
  // Clearing token_rejected_at matters because connect_task refuses a config that still has it
  // set.
  config.token_rejected_at.reset();
  config.connected_at = core::now_iso();
  hosts::git_sync_write_config(folder.dir, config);
  // clear_on_foreign is true here, so an error saying the repository belongs to another space
  // wipes the sync folder that was just written.
  const JoinOutcome outcome = connect_sync_step(call.shell, args.org_id, config, args.join, true);
  return json_text(join_outcome_json(outcome));
}

std::string git_sync_join(const JoinArgs& args, core::CallContext& call) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const auto config = hosts::read_git_config(folder.dir);
  // Join needs a config already on disk, so connect must have run before it.
  if (!config) throw AppError::other(std::string(texts::NO_REPOSITORY));
  // Mode is always set here, so connect_task never stops at the question on a join; it applies the
  // chosen way directly.
  if (args.mode != "replace" && args.mode != "add" && args.mode != "mirror")
    throw AppError::other(std::string(t::CHOOSE_MODE));
  hosts::signin_mutex_lock()->reset();
  const bool started_over = config->reset_by.has_value();
  if (started_over) {
    std::optional<std::string> token;
    // Only http(s) remotes get a token, and only after check_sync_url has accepted the address.
    if (hosts::is_http_url(config->remote)) {
      // The token goes only to an address the sync paths accept.
      check_sync_url(config->remote);
      token = repo_token_for_command(app_dir, config->remote);
    }
    // Runs on the blocking pool; a failure surfaces wrapped in RESET_TASK_FAILED.
    await_blocking_result(t::RESET_TASK_FAILED,
                          [&] { reset_working_copy(folder, *config, token); });
    const syncimport::Source tree(folder.dir / hosts::REPO_DIR);
    check_repo_manifest([&](std::string_view path) { return tree.read(path); }, args.org_id,
                        folder.is_team);
    // Bookkeeping is reset only after the manifest check passes, so a rejected repository leaves
    // it untouched.
    db::run_with_database([&](const db::DbGuard& db) { reset_sync_bookkeeping(db, args.org_id); });
  }
  // clear_on_foreign is false, so a join never clears the sync folder on a foreign-repository
  // error.
  const JoinOutcome outcome = connect_sync_step(call.shell, args.org_id, *config, args.mode, false);
  if (started_over) {
    // The config is re-read from disk rather than taken from the copy read at the start. reset_by
    // is cleared only after the step returns, so any exception earlier leaves it set and the next
    // join starts over again.
    if (auto now = hosts::read_git_config(folder.dir)) {
      now->reset_by.reset();
      hosts::git_sync_write_config(folder.dir, *now);
    }
    refresh_space_status(call.shell, args.org_id);
  }
  return json_text(join_outcome_json(outcome));
}

}  // namespace orvu::gitsync
