/*
 * Replaces a space's repository history with one built from this computer's data and force-pushes
 * it. git_sync_start_over checks that the signed-in person owns the space and that a configuration
 * without a rejected token exists, then runs locked_start_over through await_blocking_result under
 * the global sync lock. The work builds the new history in a separate folder, pushes it, and only
 * then swaps it in for the working copy, removes the state markers, resets the sync bookkeeping
 * and clears reset_by. Every outcome is written to the sync log as a push.
 */
#include "gitsync/start_over.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/synced_tables.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/commit_source.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/cycle.hpp"
#include "gitsync/fault_points.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/space_rows.hpp"
#include "gitsync/status.hpp"
#include "gitsync/sync_log.hpp"
#include "gitsync/texts.hpp"
#include "gitsync/transport.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/refusal.hpp"
#include "syncfmt/record_files.hpp"
#include "syncimport/chat_refs.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;
namespace t = connect_texts;

namespace {

// Marker files in the space folder, removed once the new history is in place.
constexpr std::string_view MARKERS[] = {"base-commit", "import-pending", "no-base"};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Unlike the quiet helpers, a failed rename becomes an io error.
void rename_or_throw(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw AppError::io(ec);
}

struct StartOver {
  shell::Shell* shell = nullptr;
  fs::path app_dir;
  core::SpaceFolder folder;
  std::string space_id;
  hosts::GitConfig config;
  std::optional<std::string> token;
  core::MachineIdentity machine;
};

// Builds, commits and force-pushes the new history in repo-new. Every failure leaves the old
// working copy and the remote as they were (the push is the last step).
std::string build_and_push(const StartOver& job, const fs::path& repo_new,
                           syncfmt::SyncRunReport& report) {
  Repository repo = open_or_init_repo(repo_new, job.config.branch);
  ensure_origin_remote(repo.get(), job.config.remote);
  // When the remote has the branch, the fetched commit is checked first: its manifest must fit
  // this space, and for a personal space the count from count_waiting_chat_records stops the
  // start-over when above zero, e.g. 2 gives WAITING_CHATS with 2. No remote branch skips both
  // checks.
  if (const auto fetched = fetch_remote_branch(repo.get(), job.config, job.token)) {
    auto source = CommitSource::open(repo_new, *fetched);
    if (!source) throw AppError::other(std::string(t::UNREADABLE_BEFORE_START_OVER));
    check_repo_manifest([&](std::string_view path) { return source->git_tree_entry_blob(path); },
                        job.space_id, job.folder.is_team);
    if (!job.folder.is_team) {
      const std::uint64_t waiting = db::run_with_database(
          [&](const db::DbGuard& db) { return count_waiting_chat_records(db, *source); });
      if (waiting > 0) throw AppError::other(fmt::format(t::WAITING_CHATS, waiting));
    }
  }
  write_gitattributes(repo_new);
  Signature signature = sync_signature(job.config);
  report.started_at = core::now_iso();

  // The export reuses a push-mode sync job, with the space id set explicitly to the start-over's
  // space.
  SyncJob sync = make_sync_job(job.app_dir, job.folder, job.config, job.machine, SyncMode::Push,
                               job.token, job.shell);
  sync.space_id = job.space_id;
  report.export_report = export_space_state(sync, repo_new, true);
  reach_fault_point(FaultPoint::AfterExport);

  const auto commit = commit_worktree(repo.get(), signature.get(),
                                      fmt::format(t::STARTED_OVER_MESSAGE, job.machine.name));
  // An empty commit result ends the start-over before any push.
  if (!commit) throw AppError::other(std::string(t::NOTHING_TO_SEND));
  report.committed = true;
  report.commit = *commit;
  reach_fault_point(FaultPoint::AfterCommit);

  const std::vector<std::string> refused = force_push_branch(repo.get(), job.config, job.token);
  // Refusals are joined with "; ", e.g. {"a", "b"} gives "a; b"; a GitLab host adds the force-push
  // hint, any other host an empty one.
  if (!refused.empty()) {
    std::string joined;
    for (const std::string& r : refused) joined += (joined.empty() ? "" : "; ") + r;
    throw AppError::other(fmt::format(
        t::HOST_REFUSED_START_OVER, joined,
        job.config.host_kind == "gitlab" ? t::GITLAB_FORCE_PUSH_HINT : std::string_view()));
  }
  report.pushed = true;
  return *commit;
}

// The old working copy goes aside as repo-old and the new one takes its place; when the second
// rename fails the old one is put back, so the space keeps a working copy.
void swap_in(const fs::path& repo, const fs::path& repo_new, const fs::path& repo_old) {
  // Without an existing working copy the new one is only renamed in, and nothing is put back on
  // failure.
  const bool had_repo = present(repo);
  if (had_repo) rename_or_throw(repo, repo_old);
  try {
    reach_fault_point(FaultPoint::MidSwap);
    rename_or_throw(repo_new, repo);
  } catch (...) {
    std::error_code ec;
    // The old copy is put back only when the new one did not land, so a copy that made it is never
    // overwritten.
    if (had_repo && !present(repo)) fs::rename(repo_old, repo, ec);
    throw;
  }
}

syncfmt::SyncRunReport start_over_work(const StartOver& job) {
  syncfmt::SyncRunReport report;
  report.mode = "push";
  report.merged = "";
  const fs::path repo = job.folder.dir / hosts::REPO_DIR;
  const fs::path repo_new = job.folder.dir / t::NEW_REPO_DIR;
  const fs::path repo_old = job.folder.dir / t::OLD_REPO_DIR;
  // A start-over stopped between its two renames left the old working copy aside: it comes back
  // before the leftovers are cleared.
  if (!present(repo) && present(repo_old)) {
    std::error_code ec;
    fs::rename(repo_old, repo, ec);
  }
  // Leftovers of an earlier run are cleared, so each build starts in an empty repo-new.
  remove_quietly(repo_new);
  remove_quietly(repo_old);
  try {
    build_and_push(job, repo_new, report);
  } catch (...) {
    remove_quietly(repo_new);
    throw;
  }
  swap_in(repo, repo_new, repo_old);
  remove_quietly(repo_old);
  for (std::string_view marker : MARKERS) remove_quietly(job.folder.dir / marker);
  // The bookkeeping is reset only after the swap, so any failure before it leaves the old
  // bookkeeping with the old history.
  db::run_with_database([&](const db::DbGuard& db) { reset_sync_bookkeeping(db, job.space_id); });
  // Clearing reset_by is best effort: a failure to read or write the configuration is dropped
  // after the push and swap succeeded.
  try {
    if (auto now = hosts::read_git_config(job.folder.dir)) {
      now->reset_by.reset();
      hosts::git_sync_write_config(job.folder.dir, *now);
    }
  } catch (const std::exception&) {
  }
  return report;
}

// The machine identity is read once the lock is held. Both kinds of failure are logged as a failed
// push and rethrown unchanged; a std::exception is wrapped in an AppError only for the log.
syncfmt::SyncRunReport locked_start_over(StartOver job) {
  core::SyncLockGuard lock = core::sync_try_lock();
  job.machine = core::machine_identity(job.app_dir);
  try {
    syncfmt::SyncRunReport report = start_over_work(job);
    log_sync_run(job.space_id, job.config.remote, "push", true,
                 run_outcome_value(&report, nullptr));
    return report;
  } catch (const AppError& e) {
    log_sync_run(job.space_id, job.config.remote, "push", false, run_outcome_value(nullptr, &e));
    throw;
  } catch (const std::exception& e) {
    const AppError error = AppError::other(e.what());
    log_sync_run(job.space_id, job.config.remote, "push", false,
                 run_outcome_value(nullptr, &error));
    throw;
  }
}

}  // namespace

// Counts records under records/<table>/ of every chat table for which chat_refs_present is true;
// files that do not parse are skipped, and the reader handed to chat_refs_present turns an
// AppError into an absent file.
std::uint64_t count_waiting_chat_records(const db::DbGuard& db, const CommitSource& source) {
  const syncimport::TryReadFile read = [&](std::string_view path) -> std::optional<std::string> {
    try {
      return source.git_tree_entry_blob(path);
    } catch (const AppError&) {
      return std::nullopt;
    }
  };
  std::uint64_t count = 0;
  for (const db::SyncTable& table : db::SYNC_TABLES) {
    if (!table.chat) continue;
    const std::string prefix = fmt::format("records/{}/", table.name);
    for (const std::string& path : source.git_tree_walk_files(prefix)) {
      const std::string bytes = source.git_tree_entry_blob(path);
      syncfmt::Record record;
      try {
        record = syncfmt::read_record_file(bytes);
      } catch (const std::exception&) {
        continue;
      }
      if (syncimport::chat_refs_present(db, read, table.name, record.row)) ++count;
    }
  }
  return count;
}

std::string git_sync_start_over(const SpaceArgs& args, core::CallContext& call) {
  db::space_guard(args.org_id);
  const auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  // A database AppError during the owner check leaves owner false, so it fails as not owner.
  bool owner = false;
  try {
    owner = db::run_with_database(
        [&](const db::DbGuard& db) { return db::is_self_or_owner(db, args.org_id, *person); });
  } catch (const AppError&) {
  }
  if (!owner) throw AppError::other(std::string(t::ONLY_OWNER_STARTS_OVER));
  StartOver job;
  job.shell = call.shell;
  job.app_dir = core::app_data_dir();
  job.folder = db::signed_in_space_dir(job.app_dir, args.org_id);
  job.space_id = args.org_id;
  const auto config = hosts::read_git_config(job.folder.dir);
  if (!config) throw AppError::other(std::string(texts::NO_REPOSITORY));
  if (config->token_rejected_at) throw AppError::other(std::string(t::SIGN_IN_FIRST));
  job.config = *config;
  // The token goes only to an address the sync paths accept.
  check_sync_url(job.config.remote);
  if (hosts::is_http_url(job.config.remote))
    job.token = repo_token_for_command(job.app_dir, job.config.remote);
  const syncfmt::SyncRunReport report =
      await_blocking_result(t::START_OVER_TASK_FAILED, [&] { return locked_start_over(job); });
  // Runs only after a successful start-over; a failure leaves the refusals and the shown status as
  // they were.
  hosts::reset_unconfirmed_refusals();
  refresh_space_status(call.shell, args.org_id);
  return json_text(syncfmt::sync_run_report_text_form(report));
}

}  // namespace orvu::gitsync
