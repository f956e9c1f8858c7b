/*
 * Copies the files an export queued into the target, then mirrors the space's workspace folder.
 * export_space_files goes through document_queue (one copy per stored file name, then each
 * document's figures), then attachment_queue, then export_workspace, counting files and bytes in
 * the report and reporting progress per phase. Names no target can hold are skipped and listed in
 * missing_files. The workspace pass queues a seen mark with a fingerprint per file, and in a git
 * sync removes files known from before that are gone now. backfill_document_hashes runs two short
 * database passes and hashes the files between them.
 */
#include "syncfmt/export_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/safe_names.hpp"
#include "core/sha256.hpp"
#include "db/statement.hpp"
#include "syncfmt/internal/target_path.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// Progress goes out on every twentieth file: with 45 files it is reported at 0, 20 and 40.
constexpr std::uint64_t WORKSPACE_PROGRESS_EVERY = 20;

// The SHA-256 of a file read in 1 MiB blocks; none when it cannot be opened or read.
std::optional<std::string> hash_file(const fs::path& path, size_t hex_bytes) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  try {
    return core::sha256_of_fd(fd.get()).hex.substr(0, 2 * hex_bytes);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::string read_whole(const fs::path& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Unlike hash_file, a file that cannot be opened here stops the export with the errno of the
  // open.
  if (!fd) throw AppError::io_errno(errno);
  return core::read_all(fd.get());
}

// Paths come back relative to the folder; names in skip are passed on to list_files_recursive.
std::vector<std::string> list_folder(const fs::path& folder,
                                     std::span<const std::string_view> skip = {}) {
  std::vector<std::string> out;
  list_files_recursive(folder, folder, skip, out);
  return out;
}

void put_counted(SyncTarget& target, const ExportContext& ctx, const std::string& tree_path,
                 const fs::path& source, std::uint64_t& counter, ExportReport& report) {
  // The bytes added are those put_file_in_parts reports; counter is one of the report's per-kind
  // counts.
  report.bytes += put_file_in_parts(target, tree_path, source, ctx.part_size);
  ++counter;
}

// A local name no sync folder can hold (a '\' is legal here) is left out and reported, so that
// the rest of the space still goes out.
bool exportable(const std::string& tree_path, std::string_view missing_name, ExportReport& report) {
  // Only the target path is checked; the name given for the report can differ, e.g. "figures/..."
  // for a path under FIGURES_DIR.
  if (is_valid_target_path(tree_path)) return true;
  log::warn(texts::EXPORT_LOG_TARGET, texts::NAME_NOT_EXPORTED, missing_name);
  report.missing_files.emplace_back(missing_name);
  return false;
}

void export_workspace(SyncTarget& target, const ExportContext& ctx, ExportReport& report) {
  // A space id that is no plain name could name another folder than the space's own.
  const bool own_folder = core::is_plain_name(ctx.space_id);
  // With a space id that is no plain name, nothing is listed; in a git sync every known path then
  // counts as gone below.
  const fs::path folder = ctx.app_data_dir / LOCAL_WORKSPACE_DIR / ctx.space_id;
  const std::vector<std::string> files =
      own_folder ? list_folder(folder, WORKSPACE_SKIPPED_DIRS) : std::vector<std::string>{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i % WORKSPACE_PROGRESS_EVERY == 0) ctx.report("workspace", i, files.size());
    const std::string& rel = files[i];
    const fs::path source = folder / rel;
    const std::string tree_path = std::string(WORKSPACE_DIR) + "/" + rel;
    if (!exportable(tree_path, tree_path, report)) continue;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) throw AppError::io_errno(errno);
    std::string fingerprint;
    std::uint64_t length = 0;
    // A file above part_size goes in parts and is fingerprinted from its stamp and the first 12
    // digest bytes, so it is never read whole into memory; a smaller one is read once and
    // fingerprinted from its bytes.
    if (static_cast<std::uint64_t>(st.st_size) > ctx.part_size) {
      length = put_file_in_parts(target, tree_path, source, ctx.part_size);
      const auto hash = hash_file(source, 12);
      // When hashing failed without setting errno, EIO is reported instead of 0.
      if (!hash) throw AppError::io_errno(errno != 0 ? errno : EIO);
      fingerprint = file_stamp(source) + "|" + *hash;
    } else {
      const std::string bytes = read_whole(source);
      length = bytes.size();
      // The file can grow between stat and the read; then it still goes in parts.
      if (length > ctx.part_size) {
        length = put_file_in_parts(target, tree_path, source, ctx.part_size);
      } else {
        // A file already held with the same bytes is not written again; one not held yet is copied
        // from its source.
        const auto held = target.read_file(tree_path);
        if (!held)
          target.copy_file(tree_path, source);
        else if (*held != bytes)
          target.write_file(tree_path, bytes);
        target.trim_parts(tree_path, std::nullopt);
      }
      fingerprint = file_fingerprint(source, bytes);
    }
    report.bytes += length;
    ++report.workspace_files;
    // The mark is keyed by report.workspace_key and the path relative to the workspace folder.
    report.seen_marks.push_back({report.workspace_key, rel, std::move(fingerprint)});
  }
  // Bundles and fresh repositories end here; they have no earlier files to remove.
  if (!ctx.removes_stale()) return;
  const std::set<std::string, std::less<>> present(files.begin(), files.end());
  // std::exchange empties known_workspace_paths while walking it, so a second call finds nothing
  // to remove.
  for (std::string& rel : std::exchange(report.known_workspace_paths, {})) {
    if (present.contains(rel)) continue;
    const std::string tree_path = std::string(WORKSPACE_DIR) + "/" + rel;
    // A path no tree can hold was never written there; only its mark goes.
    if (is_valid_target_path(tree_path)) target.remove_file(tree_path);
    report.unseen_marks.push_back({report.workspace_key, std::move(rel)});
    ++report.workspace_removed;
  }
}

}  // namespace

void export_space_files(SyncTarget& target, const ExportContext& ctx, ExportReport& report) {
  // Progress is reported once per document, before its file is handled.
  const std::size_t documents = report.document_queue.size();
  // Documents that share one stored file travel as one file.
  std::set<std::string, std::less<>> document_names;
  for (std::size_t i = 0; i < documents; ++i) {
    ctx.report("documents", i, documents);
    const DocumentToCopy& doc = report.document_queue[i];
    // insert(...).second is false for a file name already sent, so two documents sharing a stored
    // file produce one copy and one count.
    if (ctx.include.documents && document_names.insert(doc.file_name).second)
      put_counted(target, ctx, std::string(DOCUMENTS_DIR) + "/" + doc.file_name, doc.source,
                  report.documents, report);
    // Figures do not depend on include.documents; an id that is no safe file name skips only its
    // figures, its document file was already handled.
    if (!core::is_safe_file_name(doc.document_id)) continue;
    const fs::path figures = ctx.app_data_dir / LOCAL_FIGURES_DIR / doc.document_id;
    for (const std::string& rel : list_folder(figures)) {
      const std::string where = doc.document_id + "/" + rel;
      if (!exportable(std::string(FIGURES_DIR) + "/" + where, "figures/" + where, report)) continue;
      put_counted(target, ctx, std::string(FIGURES_DIR) + "/" + where, figures / rel,
                  report.figures, report);
    }
  }

  const std::size_t attachments = report.attachment_queue.size();
  for (std::size_t i = 0; i < attachments; ++i) {
    ctx.report("attachments", i, attachments);
    const AttachmentToCopy& a = report.attachment_queue[i];
    // Ids that are no plain name are skipped without a report; a folder with no files is reported
    // under missing_files.
    if (!core::is_plain_name(a.session_id) || !core::is_plain_name(a.attachment_id)) continue;
    const fs::path folder =
        ctx.app_data_dir / LOCAL_ATTACHMENTS_DIR / a.session_id / a.attachment_id;
    const std::vector<std::string> files = list_folder(folder);
    const std::string where = a.session_id + "/" + a.attachment_id;
    if (files.empty()) {
      report.missing_files.push_back("attachments/" + where);
      continue;
    }
    for (const std::string& rel : files) {
      const std::string tree_path = std::string(ATTACHMENTS_DIR) + "/" + where + "/" + rel;
      if (!exportable(tree_path, "attachments/" + where + "/" + rel, report)) continue;
      put_counted(target, ctx, tree_path, folder / rel, report.attachments, report);
    }
  }

  export_workspace(target, ctx, report);
}

// Each call takes run_with_database for just the given work, so the guard is held only as long as
// that work.
DatabaseRunner default_database_runner() {
  return [](const std::function<void(const db::DbGuard&)>& work) {
    db::run_with_database([&](const db::DbGuard& g) { work(g); });
  };
}

// The first pass collects rows without a hash, the files are hashed with the database free, and
// the second pass writes; its WHERE repeats the empty-hash test so a hash stored in between is not
// overwritten.
std::uint64_t backfill_document_hashes(const DatabaseRunner& run, std::string_view space_id,
                                       const fs::path& app_data_dir) {
  struct Row {
    std::string id;
    std::optional<std::string> file_path;
  };
  std::vector<Row> rows;
  run([&](const db::DbGuard& db) {
    db::Statement st(db,
                     "SELECT id, file_path FROM kb_documents WHERE org_id = ?1 AND (file_hash IS "
                     "NULL OR file_hash = '')");
    st.bind(1, space_id);
    while (st.step()) rows.push_back({st.column_text(0), st.column_optional_text(1)});
  });
  if (rows.empty()) return 0;

  std::vector<std::pair<std::string, std::string>> hashes;
  for (const Row& row : rows) {
    if (!row.file_path) continue;
    // The stored path is tried first, then a file of the same name in the local documents folder;
    // the first regular file ends the search even when hashing it fails.
    std::vector<fs::path> candidates{fs::path(*row.file_path)};
    const std::string_view name = path_file_name(*row.file_path);
    if (core::is_plain_name(name)) candidates.push_back(app_data_dir / LOCAL_DOCUMENTS_DIR / name);
    for (const fs::path& c : candidates) {
      struct stat st {};
      if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto hash = hash_file(c, 32)) hashes.emplace_back(row.id, std::move(*hash));
      break;
    }
  }
  std::uint64_t updated = 0;
  // Nothing hashed means no second database pass at all.
  if (hashes.empty()) return 0;
  run([&](const db::DbGuard& db) {
    db::Statement st(db,
                     "UPDATE kb_documents SET file_hash = ?2 WHERE id = ?1 AND (file_hash IS NULL "
                     "OR file_hash = '')");
    for (const auto& [id, hash] : hashes) {
      st.reset();
      st.bind_all(id, hash);
      // Each row the UPDATE changed adds to the count, so a row hashed meanwhile elsewhere adds
      // nothing.
      updated += st.run();
    }
  });
  return updated;
}

}  // namespace orvu::syncfmt
