/*
 * Runs one sync cycle of a space's working git repository, plus the helpers that cycle needs.
 * run_sync_cycle opens the repository, drops a half-finished merge and commits anything an earlier
 * run left behind. Unless a plain push can skip it, it then fetches, records the base commit in
 * marker files and merges through merge_fetched. Next it checks the manifest, refreshes host
 * members, and imports when the markers or the manifest's machine id show the database is behind.
 * Finally it exports the database into the tree with export_space_state, commits, and pushes,
 * trying once more through repull_after_reject. Marker files in the space folder carry state from
 * run to run, and all database work goes through job.run_db one piece at a time.
 */
#include "gitsync/cycle.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/safe_names.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "gitsync/both_sides.hpp"
#include "gitsync/commit_source.hpp"
#include "gitsync/engine_texts.hpp"
#include "gitsync/fault_points.hpp"
#include "gitsync/internal/git.hpp"
#include "gitsync/members.hpp"
#include "gitsync/merge.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/transport.hpp"
#include "hosts/team_spaces.hpp"
#include "syncfmt/export_meta.hpp"
#include "syncfmt/export_records.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/target.hpp"
#include "syncimport/change_scan.hpp"
#include "syncimport/full_import.hpp"
#include "syncimport/parted_files.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/source.hpp"
#include "syncimport/workspace_import.hpp"
#include "versions/snapshots.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;

namespace {

// Indexed by the SyncMode byte value, so the order must stay Fetch, Pull, Push, Sync as in the
// enum.
constexpr std::string_view MODE_NAMES[] = {"fetch", "pull", "push", "sync"};

// Any filesystem error, such as a missing path, reads as false instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Removing a marker that is not there is not an error; the error code is dropped.
void remove_marker(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Markers are best effort: a failed write lets the run go on, and the next run simply lacks what
// this marker would have told it.
void write_marker_quietly(const fs::path& path, std::string_view text) {
  try {
    write_file_text(path, text);
  } catch (const std::exception&) {
  }
}

// Reads the whole file as raw bytes. It gives none when the file cannot be opened or the read
// fails part way, so a truncated file never passes as a marker's content.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The base is the merge base of local HEAD and the fetched commit. It falls back to local HEAD
// when nothing was fetched or the two share no base. It is written to the base-commit marker so a
// later run knows where its import starts.
std::string record_base_commit(const std::string& local, const std::optional<std::string>& fetched,
                               git_repository* repo, const fs::path& space_dir) {
  std::string base = local;
  if (fetched)
    if (auto found = merge_base_id(repo, local, *fetched)) base = *found;
  write_marker_quietly(space_dir / BASE_COMMIT_MARKER, base);
  return base;
}

// Expects manifest JSON shaped like {"machine":{"id":"..."}}. parse with exceptions off gives a
// discarded value for bad JSON, so a missing file, broken JSON or any other shape all give none.
std::optional<std::string> manifest_machine_id(const fs::path& workdir) {
  auto text = read_text(workdir / syncfmt::MANIFEST_FILE);
  if (!text) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto machine = value.find("machine");
  if (machine == value.end() || !machine->is_object()) return std::nullopt;
  auto id = machine->find("id");
  if (id == machine->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Renders a JSON array of strings: {"a","b"} gives ["a","b"] and an empty set gives []. The set
// keeps entries sorted and unique, so the same wait list always writes the same bytes.
std::string waiting_text(const std::set<std::string>& entries) {
  std::string out = "[";
  bool first = true;
  for (const std::string& e : entries) {
    if (!first) out += ",";
    first = false;
    out += nlohmann::json(e).dump();
  }
  return out + "]";
}

// Each git phase is reported as a single step, 0 of 1; without a progress callback nothing is
// sent.
void progress(const SyncJob& job, std::string_view phase) {
  if (job.progress) job.progress(phase, 0, 1);
}

// The host no longer admits the signed-in person to a team's project they had a role in: their
// membership is recorded as removed and the run says so.
[[noreturn]] void lost_access_check(const SyncJob& job, const AppError& fetch_error) {
  const std::string text = fetch_error.display();
  const auto person = core::registry_context();
  // All three conditions must hold: a team space, a fetch error whose display text starts with
  // NO_ACCESS, and a signed-in person.
  if (job.folder.is_team && std::string_view(text).starts_with(NO_ACCESS) && person) {
    bool known = false;
    // A failing query counts as not known, which leads to rethrowing the original fetch error.
    job.run_db([&](const db::DbGuard& db) {
      try {
        db::Statement st(db,
                         "SELECT EXISTS(SELECT 1 FROM space_host_me WHERE space_id = ?1 AND "
                         "user_id = ?2 AND role IS NOT NULL)");
        st.bind_all(job.space_id, *person);
        known = st.step() && st.column_int(0) != 0;
      } catch (const AppError&) {
        known = false;
      }
    });
    // The member is recorded as dropped in its own transaction before the new error is thrown. Its
    // first slot gets NO_LONGER_LISTED and its second the original fetch text.
    if (known) {
      job.run_db([&](const db::DbGuard& db) {
        db::Transaction tx(db);
        hosts::team_spaces().host_dropped_member(db, job.space_id, *person);
        tx.commit();
      });
      throw AppError::other(fmt::format(fmt::runtime(LOST_ACCESS), NO_LONGER_LISTED, text));
    }
  }
  // Every other case rethrows the fetch error unchanged, so this function never returns.
  throw fetch_error;
}

// Workspace files that a merge takes away are kept as versions before the import removes them:
// a remote rewritten by a forced push must not take local text without a copy.
void keep_removed_workspace_files(const SyncJob& job, git_repository* repo,
                                  const std::string& local, const std::string& merged,
                                  const fs::path& workdir) {
  // These are paths the merge changed under workspace/ that are no longer regular files in the
  // tree afterwards, that is, the ones the merge deleted.
  std::vector<std::string> removed;
  for (const std::string& p : changed_paths(repo, local, merged))
    if (std::string_view(p).starts_with("workspace/") && !is_file(workdir / p))
      removed.push_back(p);
  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  // Copies are read from the space's local workspace folder in app data, which still has the
  // files, not from the merged tree.
  const fs::path root = job.data_dir / syncfmt::LOCAL_WORKSPACE_DIR / job.space_id;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const std::string& logical : syncimport::logical_file_paths(removed)) {
    // Strips the prefix: "workspace/notes/a.md" becomes "notes/a.md".
    const std::string relative = logical.substr(std::string_view("workspace/").size());
    if (!core::is_safe_relative_path(relative)) continue;
    std::error_code ec;
    // symlink_status makes a symlink count as not a regular file, so links are skipped rather than
    // followed; an error also gives not regular.
    if (!fs::is_regular_file(fs::symlink_status(root / relative, ec))) continue;
    auto text = read_text(root / relative);
    // Only text that reads and is valid UTF-8 becomes a version; binary or unreadable files are
    // passed over.
    if (text && core::is_valid_utf8(*text)) texts.emplace_back(relative, std::move(*text));
  }
  if (texts.empty()) return;
  // Every snapshot is taken inside one runner call, after all file reading is done outside the
  // guard.
  job.run_db([&](const db::DbGuard& db) {
    for (const auto& [relative, text] : texts)
      versions::snapshot_file_version(db, job.space_id, relative, text, versions::REASON_AGENT);
  });
}

// A run that stopped inside a merge left conflict markers in the tree: they must never be
// committed as leftovers. The tree was clean when that merge began, so going back to HEAD loses
// nothing; this run merges again.
void abandon_interrupted_merge(git_repository* repo) {
  // A repository with no operation in progress is left as it is.
  if (git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE) return;
  // Clears the merge state files first, so the repository reads as idle even if the reset below
  // cannot run.
  git_repository_state_cleanup(repo);
  // An empty repository has no HEAD to reset to, so only its state is cleared.
  if (auto head = internal::head_oid(repo)) {
    git_commit* commit = nullptr;
    internal::check(git_commit_lookup(&commit, repo, &*head));
    // Owning the commit frees it after the reset, and also when check throws.
    internal::GitPtr<git_commit> held(commit);
    internal::check(
        git_reset(repo, reinterpret_cast<git_object*>(commit), GIT_RESET_HARD, nullptr));
  }
}

// The merge of a fetched commit as both the cycle and the re-pull run it; none when nothing
// was fetched.
struct MergeStep {
  // merge_remote's result; an outcome text of "none" means nothing was merged.
  MergeOutcome outcome;
  // HEAD after a merge that changed something; unset when the outcome is "none".
  std::optional<std::string> merged_head;
};

MergeStep merge_fetched(const SyncJob& job, git_repository* repo, const git_signature* signature,
                        const std::string& fetched, const std::optional<std::string>& local,
                        const fs::path& workdir) {
  progress(job, PHASE_MERGE);
  MergeStep step;
  step.outcome = merge_remote(repo, fetched, job.config, signature);
  // Only a merge that changed something can have removed workspace files, and keeping them needs a
  // local commit to diff against.
  if (step.outcome.outcome != "none") {
    step.merged_head = head_commit_id(repo);
    if (local && step.merged_head)
      keep_removed_workspace_files(job, repo, *local, *step.merged_head, workdir);
  }
  return step;
}

// After a refused push: fetch, merge and push once more, without importing; the markers make the
// next run import what arrived.
void repull_after_reject(const SyncJob& job, git_repository* repo, const git_signature* signature,
                         const fs::path& space_dir, const fs::path& workdir) {
  // When nothing is fetched, only the push below is tried again.
  const auto fetched = fetch_remote_branch(repo, job.config, job.token);
  if (fetched) {
    check_shared_history(repo, *fetched);
    const auto local = head_commit_id(repo);
    std::optional<std::string> base;
    if (local) base = merge_base_id(repo, *local, *fetched);
    // Markers are written only when no import is already pending and the database has imported
    // this repository before. An existing import-pending keeps its older base, and no-base already
    // makes the next run import everything.
    if (base && !is_file(space_dir / IMPORT_PENDING_MARKER) &&
        !is_file(space_dir / NO_BASE_MARKER)) {
      write_marker_quietly(space_dir / BASE_COMMIT_MARKER, *base);
      write_marker_quietly(space_dir / IMPORT_PENDING_MARKER, *base);
    }
    const MergeStep step = merge_fetched(job, repo, signature, *fetched, local, workdir);
    // Both-sides marking needs the base and the merged head; without either, the merge stands
    // unmarked.
    if (base && step.merged_head)
      mark_changed_on_both_sides(repo, workdir, job.space_id, *base, *local, *step.merged_head,
                                 job.run_db);
  }
  // A failing push throws to run_sync_cycle, which reports it together with the first push's
  // error.
  push_branch(repo, job.config, job.token);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

void run_import(const SyncJob& job, const fs::path& space_dir, const fs::path& workdir,
                syncfmt::SyncRunReport& report) {
  std::optional<CommitSource> base_source;
  // With a readable base commit, the import gets a reader of the tree at that base; without one,
  // context.base_source stays unset.
  if (auto base = read_base_commit(space_dir)) base_source = CommitSource::open(workdir, *base);
  syncimport::ImportContext context;
  context.space_id = job.space_id;
  context.machine = job.machine;
  context.app_data_dir = job.data_dir;
  context.app_version = job.app_version;
  context.progress = job.progress;
  if (base_source) context.base_source = base_source->base_reader();
  context.repository = true;

  const syncimport::Source source(workdir);
  // Both source checks run before any database write, and the manifest they return names the
  // exporting machine used below.
  auto [manifest, import_report] = syncimport::check_import_source(source, context);
  syncimport::check_source_before_writing(source, context);
  // The scan, the workspace import and the sync-folder import each take the guard separately, so
  // the runner is never entered twice from inside its own work.
  job.run_db([&](const db::DbGuard& db) {
    const syncimport::ChangeScan scan = syncimport::scan_incoming_changes(db, source, context);
    syncimport::keep_scan_in_report(scan, import_report);
  });
  syncimport::copy_sync_files(source, context, import_report);
  const std::string& exporter = manifest.machine.name;
  job.run_db([&](const db::DbGuard& db) {
    syncimport::import_workspace_files(db, source, context, exporter, import_report);
  });
  reach_fault_point(FaultPoint::MidImport);
  job.run_db([&](const db::DbGuard& db) {
    syncimport::import_sync_folder(db, source, context, exporter, import_report);
  });
  // Reached only when both import stages succeeded. If an exception is thrown above,
  // import-pending and no-base stay, and the next run imports again.
  remove_marker(space_dir / IMPORT_PENDING_MARKER);
  remove_marker(space_dir / NO_BASE_MARKER);
  // Entries left waiting for a case or space not present yet are written for later runs; with
  // none, the old marker is removed.
  if (import_report.waiting_for_space > 0)
    write_marker_quietly(space_dir / WAITING_MARKER, waiting_text(import_report.waiting_on));
  else
    remove_marker(space_dir / WAITING_MARKER);
  report.import = syncimport::import_report_ordered(import_report);
}

}  // namespace

// The text is trimmed, parsed as an oid and re-rendered as hex. A trailing newline therefore does
// not matter, and any text that is not an oid reads as none.
std::optional<std::string> read_base_commit(const fs::path& space_dir) {
  auto text = read_text(space_dir / BASE_COMMIT_MARKER);
  if (!text) return std::nullopt;
  auto oid = internal::parse_oid(core::trim_unicode_space(*text));
  if (!oid) return std::nullopt;
  return internal::oid_hex(*oid);
}

syncfmt::ExportReport export_space_state(const SyncJob& job, const fs::path& workdir,
                                         bool complete) {
  syncfmt::backfill_document_hashes(job.run_db, job.space_id, job.data_dir);
  syncfmt::ExportContext context;
  context.root = workdir;
  context.space_id = job.space_id;
  context.app_data_dir = job.data_dir;
  context.app_version = job.app_version;
  context.progress = job.progress;
  context.part_size = syncfmt::PART_SIZE;
  context.machine = job.machine;
  context.include = job.config.include;
  // A complete export writes a fresh repository tree; otherwise the sync kind is used.
  context.kind = complete ? syncfmt::ExportKind::FreshRepository : syncfmt::ExportKind::GitSync;
  // The tree is written whole from the database each run: one sync before the commit.
  syncfmt::FolderTarget target(workdir, core::Durability::Batch);
  // slot carries the records stage's report into the meta stage. export_space_files runs between
  // the two stages outside the database guard.
  std::optional<syncfmt::ExportReport> slot;
  job.run_db([&](const db::DbGuard& db) { slot = syncfmt::export_records(db, target, context); });
  if (!slot) throw AppError::other(std::string(EXPORT_NOT_STARTED));
  syncfmt::export_space_files(target, context, *slot);
  std::optional<syncfmt::ExportReport> done;
  job.run_db([&](const db::DbGuard& db) {
    if (!slot) throw AppError::other(std::string(EXPORT_STAGE_LOST));
    // The meta stage consumes the report, and slot is reset afterwards.
    done = syncfmt::export_space_meta(db, target, context, std::move(*slot));
    slot.reset();
  });
  if (!done) throw AppError::other(std::string(EXPORT_STAGE_LOST));
  target.flush();
  return std::move(*done);
}

std::string_view sync_mode_name(SyncMode mode) {
  return MODE_NAMES[static_cast<int>(mode)];
}

std::optional<SyncMode> sync_mode_from_name(std::string_view name) {
  // Four is the number of entries in MODE_NAMES; the comparison is exact, so "Push" or "push "
  // give none.
  for (int i = 0; i < 4; ++i)
    if (MODE_NAMES[i] == name) return static_cast<SyncMode>(i);
  return std::nullopt;
}

DatabaseRunner database_runner() {
  return syncfmt::default_database_runner();
}

SyncCycleResult run_sync_cycle(const SyncJob& job) {
  const auto start = std::chrono::steady_clock::now();
  SyncCycleResult result;
  syncfmt::SyncRunReport& report = result.report;
  report.mode = std::string(sync_mode_name(job.mode));
  report.started_at = core::now_iso();
  // Stays "none" when no fetch or merge happens in this run.
  report.merged = "none";

  const fs::path space_dir = job.folder.dir;
  const fs::path workdir = space_dir / syncfmt::REPO_DIR;
  Repository repo = open_or_init_repo(workdir, job.config.branch);
  git_repository* r = repo.get();
  ensure_origin_remote(r, job.config.remote);
  write_gitattributes(workdir);
  Signature signature = sync_signature(job.config);
  // This runs before the leftover commit below, so conflict markers from an interrupted merge
  // never reach a commit.
  abandon_interrupted_merge(r);

  // Leftovers are committed only when a HEAD already exists, and a warning is added when
  // commit_worktree reports it made a commit.
  if (head_commit_id(r) &&
      commit_worktree(r, signature.get(),
                      fmt::format(fmt::runtime(RECOVERED_MESSAGE), job.machine.name)))
    report.warnings.emplace_back(RECOVERED_WARNING);

  const bool pending = is_file(space_dir / IMPORT_PENDING_MARKER);
  const auto local = head_commit_id(r);
  // There is no base when there is no HEAD yet, or when the no-base marker says this repository
  // was never imported.
  const bool no_base = !local || is_file(space_dir / NO_BASE_MARKER);
  SyncMode effective = job.mode;
  bool skip_fetch = false;
  // A push skips fetching only with a HEAD, a known base and no pending import. Otherwise it runs
  // as a full sync; for example, the first push from an empty repository fetches, merges and
  // imports first.
  if (job.mode == SyncMode::Push) {
    if (!local || no_base || pending)
      effective = SyncMode::Sync;
    else
      skip_fetch = true;
  }

  bool changed = false;
  if (!skip_fetch) {
    progress(job, PHASE_FETCH);
    std::optional<std::string> fetched;
    try {
      // Every AppError from the fetch goes to lost_access_check, which always throws, so the run
      // ends here on a failed fetch.
      fetched = fetch_remote_branch(r, job.config, job.token);
    } catch (const AppError& e) {
      lost_access_check(job, e);
    }
    reach_fault_point(FaultPoint::AfterFetch);
    report.fetched = fetched.has_value();

    std::optional<std::string> base;
    // The stale base-commit is removed so read_base_commit gives none and the import works without
    // a base.
    if (no_base) {
      remove_marker(space_dir / BASE_COMMIT_MARKER);
      // Written in every mode, not only fetch: a run that stops between the merge and the end of
      // its import then still imports everything next time.
      write_marker_quietly(space_dir / NO_BASE_MARKER, "");
    } else if (pending) {
      // A pending import keeps the base the unfinished run recorded, because changes since that
      // base are still not in the database.
      base = read_base_commit(space_dir);
    } else {
      base = record_base_commit(*local, fetched, r, space_dir);
    }

    if (fetched) {
      check_shared_history(r, *fetched);
      const MergeStep step = merge_fetched(job, r, signature.get(), *fetched, local, workdir);
      report.merged = step.outcome.outcome;
      report.conflicts_resolved = step.outcome.conflicts;
      changed = step.outcome.outcome != "none";
      // import-pending is written only when it is not already there, so an older base is never
      // replaced.
      if (changed && base && local && step.merged_head) {
        if (!pending) write_marker_quietly(space_dir / IMPORT_PENDING_MARKER, *base);
        // from is the merge base of local and fetched, falling back to local HEAD when they have
        // none.
        const std::string from = merge_base_id(r, *local, *fetched).value_or(*local);
        mark_changed_on_both_sides(r, workdir, job.space_id, from, *local, *step.merged_head,
                                   job.run_db);
      }
    }
  }

  const syncimport::Source tree(workdir);
  check_repo_manifest([&](std::string_view path) { return tree.read(path); }, job.space_id,
                      job.folder.is_team);
  report.host_members = refresh_host_members(job);
  const auto manifest_machine = manifest_machine_id(workdir);
  const bool has_manifest = is_file(workdir / syncfmt::MANIFEST_FILE);
  // A tree without a manifest has nothing to import, so the no-base marker is cleared.
  if (!has_manifest && no_base) remove_marker(space_dir / NO_BASE_MARKER);
  bool waiting = false;
  // A waiting list whose targets are present now calls for a new import.
  if (auto text = read_text(space_dir / WAITING_MARKER))
    job.run_db(
        [&](const db::DbGuard& db) { waiting = syncimport::waiting_targets_present(*text, db); });

  const bool imports = effective == SyncMode::Pull || effective == SyncMode::Sync;
  // Only pull and sync import, and only when the tree has a manifest. For example, a manifest
  // written by another machine's id triggers an import even if nothing was merged.
  if (has_manifest && imports &&
      (pending || job.force_import || no_base || waiting || changed || !manifest_machine ||
       *manifest_machine != job.machine.id)) {
    run_import(job, space_dir, workdir, report);
    // A push that was promoted to a sync and imported says so in its warnings.
    if (effective != job.mode) report.warnings.emplace_back(TOOK_OTHERS_WARNING);
  }

  // Fetch and pull end here: they never export, commit or push.
  if (effective == SyncMode::Fetch || effective == SyncMode::Pull) {
    report.duration_ms = elapsed_ms(start);
    return result;
  }

  syncfmt::ExportReport exported = export_space_state(job, workdir, false);
  reach_fault_point(FaultPoint::AfterExport);

  progress(job, PHASE_COMMIT);
  const std::vector<std::string> paths = worktree_status(r);
  // A commit is made when the repository has no HEAD yet or the changes are meaningful. Otherwise
  // the changed paths are checked out from HEAD so meaningless differences do not stay in the
  // tree.
  if (!head_commit_id(r) || has_meaningful_changes(paths, r)) {
    const std::string summary = fmt::format(fmt::runtime(COMMIT_SUMMARY), exported.records,
                                            exported.documents, exported.workspace_files);
    if (auto made = commit_paths(r, signature.get(),
                                 fmt::format(fmt::runtime(SYNC_MESSAGE), job.machine.name, summary),
                                 paths)) {
      report.committed = true;
      report.commit = *made;
    }
  } else if (!paths.empty()) {
    checkout_head(r, paths);
  }
  report.export_report = std::move(exported);
  reach_fault_point(FaultPoint::AfterCommit);

  // Without any commit there is nothing to push.
  if (head_commit_id(r)) {
    progress(job, PHASE_PUSH);
    try {
      push_branch(r, job.config, job.token);
      report.pushed = true;
    } catch (const AppError& first) {
      try {
        repull_after_reject(job, r, signature.get(), space_dir, workdir);
        report.pushed = true;
        report.pull_recommended = true;
        report.warnings.emplace_back(REPULLED_WARNING);
      } catch (const AppError& second) {
        report.warnings.push_back(
            fmt::format(fmt::runtime(PUSH_FAILED_WARNING), first.display(), second.display()));
        result.unsent_error = first.display() + " " + second.display();
      }
    }
  }
  report.duration_ms = elapsed_ms(start);
  return result;
}

bool head_ahead_of_remote(const fs::path& space_dir, std::string_view branch) {
  git_repository* raw = nullptr;
  const fs::path workdir = space_dir / syncfmt::REPO_DIR;
  // NO_SEARCH keeps the open from climbing to a repository in a parent folder; a failed open reads
  // as false.
  if (git_repository_open_ext(&raw, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return false;
  internal::GitPtr<git_repository> repo(raw);
  const auto head = internal::head_oid(raw);
  if (!head) return false;
  git_reference* ref = nullptr;
  // A missing remote-tracking ref means nothing was ever pushed, so HEAD counts as ahead.
  if (git_reference_lookup(&ref, raw, remote_tracking_ref(branch).c_str()) != 0) return true;
  internal::GitPtr<git_reference> held(ref);
  const git_oid* remote = git_reference_target(ref);
  if (remote == nullptr) return true;
  if (git_oid_equal(remote, &*head)) return false;
  // The call returns 1 when the remote commit descends from HEAD, meaning HEAD is already
  // contained. Both 0 and an error count as ahead.
  return git_graph_descendant_of(raw, remote, &*head) != 1;
}

}  // namespace orvu::gitsync
