/*
 * Runs the first sync after a connect or join. connect_sync_step checks the space id and runs
 * connect_task on the blocking pool. connect_task checks the token and takes the global sync lock,
 * retrying while another sync holds it. It then runs a fetch cycle and compares what the
 * repository and the local database hold. With no mode and both sides non-empty it leaves the
 * choice marker and returns needs_choice; otherwise it applies replace, mirror or add, runs a
 * forced-import sync and then releases the lock and removes the marker.
 */
#include "gitsync/connect_step.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/runner.hpp"
#include "gitsync/space_rows.hpp"
#include "gitsync/status.hpp"
#include "gitsync/status_command.hpp"
#include "gitsync/sync_log.hpp"
#include "gitsync/texts.hpp"
#include "hosts/addresses.hpp"
#include "hosts/refusal.hpp"
#include "hosts/renewal.hpp"
#include "syncfmt/export_files.hpp"
#include "syncfmt/find_by_hash.hpp"

namespace orvu::gitsync {

namespace t = connect_texts;

namespace {

// Sixteen tries with the default 2000 ms pause mean fifteen waits, about 30 s in all. The pause is
// atomic so tests can change it from another thread.
constexpr int LOCK_TRIES = 16;
std::atomic<std::int64_t> lock_pause_ms{2000};

// Only "already running" errors are retried; any other error, or a failure on the sixteenth try,
// is rethrown at once.
core::SyncLockGuard take_sync_lock() {
  for (int attempt = 1;; ++attempt) {
    try {
      return core::sync_try_lock();
    } catch (const AppError& e) {
      if (attempt >= LOCK_TRIES || !is_already_running_error(e)) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lock_pause_ms.load()));
  }
}

// Counts entries non-recursively. A missing or unreadable folder counts 0, and an error partway
// through keeps the count so far.
std::uint64_t entry_count(const std::filesystem::path& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Without manifest.json the summary stays all zero with no machines; the counts are file entries
// under the records folders.
SpaceSummary repository_summary(const std::filesystem::path& repo) {
  SpaceSummary s;
  std::error_code ec;
  if (!std::filesystem::exists(repo / "manifest.json", ec)) return s;
  s.documents = entry_count(repo / "records" / "kb_documents");
  s.nodes = entry_count(repo / "records" / "kb_nodes");
  s.cases = entry_count(repo / "records" / "investigations");
  for (RepoMachine& m : repo_machine_list(repo)) s.machines.push_back(std::move(m.name));
  return s;
}

// Returns the first column of the first row, or 0 when the query yields no row.
std::uint64_t count(const db::DbGuard& db, std::string_view sql, std::string_view space_id) {
  db::Statement st(db, sql);
  st.bind(1, space_id);
  return st.step() ? static_cast<std::uint64_t>(st.column_int(0)) : 0;
}

SpaceSummary local_summary(std::string_view space_id) {
  return db::run_with_database([&](const db::DbGuard& db) {
    SpaceSummary s;
    s.documents = count(db, "SELECT count(*) FROM kb_documents WHERE org_id = ?1", space_id);
    // Nodes with a NULL org_id are counted too, unless this space is a team organization.
    s.nodes = count(db,
                    "SELECT count(*) FROM kb_nodes WHERE (org_id = ?1 OR (org_id IS NULL AND NOT "
                    "EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = "
                    "'team')))",
                    space_id);
    s.cases = count(db, "SELECT count(*) FROM investigations WHERE org_id = ?1", space_id);
    return s;
  });
}

// Hashes are backfilled first so documents still lacking file_hash can match. A local document
// counts when at least one repository document has its hash, so two local copies of one file count
// twice.
std::uint64_t shared_documents(const std::filesystem::path& app_dir, std::string_view space_id,
                               const std::filesystem::path& repo) {
  syncfmt::backfill_document_hashes(database_runner(), space_id, app_dir);
  std::vector<std::string> hashes = db::run_with_database([&](const db::DbGuard& db) {
    std::vector<std::string> out;
    db::Statement st(db,
                     "SELECT file_hash FROM kb_documents WHERE org_id = ?1 AND file_hash IS NOT "
                     "NULL AND file_hash != ''");
    st.bind(1, space_id);
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  });
  std::uint64_t shared = 0;
  for (const std::string& hash : hashes)
    if (!syncfmt::scan_repository_documents(repo, hash).empty()) ++shared;
  return shared;
}

// Writes the marker into the space's sync folder; any AppError from the write is swallowed.
void write_choice_marker(const std::filesystem::path& sync_dir) {
  try {
    write_marker_file(sync_dir / t::CHOICE_MARKER);
  } catch (const AppError&) {
    // The lock was held through the question; a missing marker only loses the later guard.
  }
}

void remove_choice_marker(const std::filesystem::path& sync_dir) {
  std::error_code ec;
  std::filesystem::remove(sync_dir / t::CHOICE_MARKER, ec);
}

nlohmann::ordered_json summary_json(const std::optional<SpaceSummary>& s) {
  // An absent summary becomes JSON null rather than an empty object.
  if (!s) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["documents"] = s->documents;
  out["nodes"] = s->nodes;
  out["cases"] = s->cases;
  out["machines"] = s->machines;
  out["shared_documents"] = s->shared_documents;
  return out;
}

JoinOutcome connect_task(shell::Shell* shell, const std::filesystem::path& app_dir,
                         const hosts::GitConfig& config, const core::SpaceFolder& folder,
                         std::string_view org_id, const std::optional<std::string>& mode) {
  const core::MachineIdentity machine = core::machine_identity(app_dir);
  // A token already marked rejected stops the connect before any network call.
  if (config.token_rejected_at) throw AppError::other(std::string(texts::TOKEN_REJECTED));
  std::optional<std::string> token;
  if (hosts::is_http_url(config.remote)) {
    // The token is read from the store here, not passed in, so connect's freshly stored token is
    // the one used.
    token = repo_token_for_command(app_dir, config.remote);
    if (!token) throw AppError::other(std::string(texts::NO_TOKEN));
  }
  check_sync_url(config.remote);
  SyncJob job = make_sync_job(app_dir, folder, config, machine, SyncMode::Fetch, token, shell);
  job.space_id = std::string(org_id);
  // One hold from the fetch to the sync: nothing may sync the space between the look at both
  // sides and the carrying out of the choice.
  core::SyncLockGuard lock = take_sync_lock();
  run_cycle(job);

  const std::filesystem::path repo = folder.dir / hosts::REPO_DIR;
  JoinOutcome outcome;
  outcome.remote = repository_summary(repo);
  outcome.local = local_summary(org_id);
  std::error_code ec;
  // Shared documents are computed only when there are local documents and the repository has a
  // manifest.
  if (outcome.local->documents > 0 && std::filesystem::exists(repo / "manifest.json", ec))
    outcome.local->shared_documents = shared_documents(app_dir, org_id, repo);

  // Only documents plus nodes decide the question; cases do not. For example, remote 3 documents
  // and 0 nodes against local 0 documents and 2 nodes gives sizes 3 and 2, so the choice is asked.
  // A local side holding only cases has size 0.
  const std::uint64_t remote_size = outcome.remote->documents + outcome.remote->nodes;
  const std::uint64_t local_size = outcome.local->documents + outcome.local->nodes;
  // With no mode and one side empty, control falls through to the sync without removing anything,
  // as with add.
  if (!mode) {
    if (remote_size > 0 && local_size > 0) {
      write_choice_marker(folder.dir);
      outcome.needs_choice = true;
      return outcome;
    }
  } else if (*mode == "replace") {
    db::run_with_database([&](const db::DbGuard& db) { remove_space_rows(db, org_id); });
  } else if (*mode == "mirror") {
    db::run_with_database(
        [&](const db::DbGuard& db) { remove_space_data(db, org_id, app_dir, repo); });
  } else if (*mode != "add") {
    throw AppError::other(fmt::format(t::UNKNOWN_JOIN_MODE, *mode));
  }

  job.mode = SyncMode::Sync;
  // force_import is set for this second cycle, which now runs as a full sync.
  job.force_import = true;
  SyncCycleResult result = run_cycle(job);
  // The lock is released before the marker is removed and the run is logged.
  lock.release();
  remove_choice_marker(folder.dir);
  log_sync_run(org_id, config.remote, "sync", true, run_outcome_value(&result.report, nullptr));
  outcome.report = std::move(result.report);
  return outcome;
}

}  // namespace

nlohmann::ordered_json join_outcome_json(const JoinOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // report is null when no sync ran, as when needs_choice is true.
  out["needs_choice"] = outcome.needs_choice;
  out["remote"] = summary_json(outcome.remote);
  out["local"] = summary_json(outcome.local);
  out["report"] = outcome.report ? syncfmt::sync_run_report_text_form(*outcome.report)
                                 : nlohmann::ordered_json(nullptr);
  return out;
}

JoinOutcome connect_sync_step(shell::Shell* shell, std::string_view org_id,
                              const hosts::GitConfig& config,
                              const std::optional<std::string>& mode, bool clear_on_foreign) {
  const std::filesystem::path app_dir = core::app_data_dir();
  // A blank space id is rejected before any folder lookup or lock.
  if (core::trim_unicode_space(org_id).empty())
    throw AppError::other(std::string(texts::NO_ORGANIZATION));
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, org_id);
  JoinOutcome outcome = await_blocking_result(t::CONNECT_TASK_FAILED, [&] {
    try {
      return connect_task(shell, app_dir, config, folder, org_id, mode);
    } catch (const AppError& e) {
      // Clearing happens only with clear_on_foreign and when the error's display text contains
      // FOREIGN_REPOSITORY; the error is always rethrown.
      if (clear_on_foreign && e.display().find(t::FOREIGN_REPOSITORY) != std::string::npos) {
        hosts::clear_space_sync_folder(folder.dir);
        remove_choice_marker(folder.dir);
      }
      throw;
    }
  });
  // A report exists only when the full sync ran; a pending choice skips the refusal reset and
  // status refresh.
  if (outcome.report) {
    hosts::reset_unconfirmed_refusals();
    refresh_space_status(shell, org_id);
  }
  return outcome;
}

bool join_choice_pending(const std::filesystem::path& sync_dir) {
  std::error_code ec;
  // An error while checking counts as no marker.
  return std::filesystem::exists(sync_dir / t::CHOICE_MARKER, ec);
}

void check_join_choice(const std::filesystem::path& sync_dir) {
  if (join_choice_pending(sync_dir)) throw AppError::other(std::string(t::CHOICE_PENDING));
}

void set_connect_lock_pause_for_testing(std::optional<std::chrono::milliseconds> pause) {
  // nullopt restores the 2000 ms default.
  lock_pause_ms.store(pause ? pause->count() : 2000);
}

hosts::GitConfig fresh_repo_config(const std::filesystem::path& app_dir, std::string remote,
                                   std::string username, std::string host_kind) {
  const core::MachineIdentity machine = core::machine_identity(app_dir);
  hosts::GitConfig config;
  config.remote = std::move(remote);
  config.transport = "https";
  config.branch = "main";
  config.username = std::move(username);
  config.author_name = fmt::format(connect_texts::DEFAULT_AUTHOR, machine.name);
  config.author_email = machine.id + "@" + std::string(connect_texts::AUTHOR_MAIL_DOMAIN);
  // All three include switches are on for a fresh repository.
  config.include = {true, true, true};
  config.auto_sync = true;
  config.connected_at = core::now_iso();
  config.host_kind = std::move(host_kind);
  return config;
}

}  // namespace orvu::gitsync
