#include "syncimport/workspace_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/parts.hpp"
#include "syncimport/context.hpp"
#include "syncimport/parted_files.hpp"
#include "syncimport/record_apply.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"
#include "versions/snapshots.hpp"

namespace orvu::syncimport {

namespace {

constexpr std::string_view WORKSPACE_PREFIX = "workspace/";
constexpr unsigned PROGRESS_EVERY = 20;
// More kept-both copies of one file than anyone keeps by hand: past it the folder is hostile.
constexpr unsigned MAX_COPY_NUMBER = 10000;

// The hash half of a fingerprint, as the export writes it.
std::string fingerprint_hash(std::string_view bytes) {
  return syncfmt::short_sha256_hex(bytes);
}

// The file's folder held open, and what stands at its name.
struct LocalFile {
  core::Fd folder;
  std::string name;
  enum class State { Missing, Regular, Other } state = State::Missing;
  mode_t mode = 0644;
};

LocalFile::State stat_at(int dir, const std::string& name, mode_t* mode) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return LocalFile::State::Missing;
  if (mode) *mode = st.st_mode & 07777;
  return S_ISREG(st.st_mode) ? LocalFile::State::Regular : LocalFile::State::Other;
}

// None when a folder on the way is a link or a file (creating missing folders with create).
std::optional<LocalFile> open_local(const std::filesystem::path& root,
                                    const std::vector<std::string>& segments, bool create) {
  std::vector<std::string> folders(segments.begin(), segments.end() - 1);
  auto folder = core::open_below(root, folders, create ? core::Walk::Create : core::Walk::Existing);
  if (!folder) return std::nullopt;
  LocalFile file{std::move(*folder), segments.back()};
  file.state = stat_at(file.folder.get(), file.name, &file.mode);
  return file;
}

std::string read_local(const LocalFile& file) {
  const core::Fd fd = core::open_regular_at(file.folder.get(), file.name);
  if (!fd) throw AppError::io_errno(errno);
  return core::read_all(fd.get());
}

// Writes through a temporary file renamed over the name, so that no reader sees a torn file.
// exclusive: the name must still be free when the rename happens (a kept-both copy).
void write_local(int dir, const std::string& name, std::string_view bytes, mode_t mode,
                 bool exclusive) {
  core::ReplacingFile out(dir, name, mode);
  out.set_mode(mode);
  out.write(bytes);
  if (exclusive)
    out.commit_new();
  else
    out.commit();
}

// Writes bytes beside the local file under its first free kept-both name; false when such a copy
// with the same bytes is there already.
bool write_kept_both(const LocalFile& local, std::string_view label, std::string_view bytes,
                     std::string_view relative) {
  for (unsigned n = 1; n <= MAX_COPY_NUMBER; ++n) {
    const std::string name = kept_both_name(local.name, label, n);
    mode_t mode = 0;
    const LocalFile::State state = stat_at(local.folder.get(), name, &mode);
    if (state == LocalFile::State::Other) continue;
    if (state == LocalFile::State::Regular) {
      LocalFile copy{core::Fd(::dup(local.folder.get())), name, state, mode};
      if (read_local(copy) != bytes) continue;
      return false;
    }
    write_local(local.folder.get(), name, bytes, local.mode, true);
    return true;
  }
  throw AppError::io(fmt::format("No free name beside {}", relative));
}

// Where a folder stands here at the incoming file's name, or a file at one of its folders' names:
// the segment (its index) that clashes; none when nothing clashes or a link is in the way.
std::optional<std::size_t> clashing_segment(const std::filesystem::path& root,
                                            const std::vector<std::string>& segments) {
  std::filesystem::path p = root;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    p /= segments[k];
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(p, ec).type();
    if (ec || type == std::filesystem::file_type::not_found) return std::nullopt;
    const bool last = k + 1 == segments.size();
    if (type == std::filesystem::file_type::directory) {
      if (last) return k;
      continue;
    }
    if (type == std::filesystem::file_type::regular && !last) return k;
    return std::nullopt;
  }
  return std::nullopt;
}

// The incoming file kept beside a clashing name of this side, under a kept-both name of that
// segment; true when it is there (written now, or by an earlier import of the same bytes).
bool keep_beside_clash(const Source& source, const std::filesystem::path& root,
                       std::string_view logical, const WorkspacePath& path,
                       std::string_view machine_name, ImportReport& report) {
  const auto k = clashing_segment(root, path.segments);
  if (!k) return false;
  const std::string incoming = read_parted_file(source, logical);
  for (unsigned n = 1; n <= MAX_COPY_NUMBER; ++n) {
    std::vector<std::string> segments = path.segments;
    segments[*k] = kept_both_name(segments[*k], machine_name, n);
    if (clashing_segment(root, segments)) continue;
    auto local = open_local(root, segments, /*create=*/true);
    if (!local || local->state == LocalFile::State::Other) continue;
    if (local->state == LocalFile::State::Regular) {
      if (read_local(*local) == incoming) return true;
      continue;
    }
    write_local(local->folder.get(), local->name, incoming, 0644, true);
    report.workspace_kept_both += 1;
    std::string kept;
    for (const std::string& s : segments) kept += (kept.empty() ? "" : "/") + s;
    add_warning(report, fmt::format(fmt::runtime(KEPT_BESIDE_CLASH), path.relative, kept));
    return true;
  }
  return false;
}

std::string local_fingerprint(const std::filesystem::path& root, const WorkspacePath& path,
                              std::string_view bytes) {
  return syncfmt::file_fingerprint(root / path.relative, bytes);
}

}  // namespace

std::string_view split_at_bar(std::string_view text) {
  return text.substr(0, text.find('|'));
}

std::optional<std::string_view> text_after_bar(std::string_view text) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return text.substr(bar + 1);
}

std::string kept_both_name(std::string_view file_name, std::string_view machine_name,
                           unsigned number) {
  std::string label(machine_name);
  for (char& c : label)
    if (c == '/' || c == ':' || c == '\\') c = '-';
  const std::filesystem::path name{std::string(file_name)};
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  if (number < 2) return fmt::format("{} ({}){}", stem, label, ext);
  return fmt::format("{} ({} {}){}", stem, label, number, ext);
}

std::filesystem::path local_workspace_root(const ImportContext& context) {
  return context.app_data_dir / "workspace" / context.space_id;
}

WorkspacePathKind workspace_path(std::string_view logical, WorkspacePath& out) {
  if (!logical.starts_with(WORKSPACE_PREFIX)) return WorkspacePathKind::Outside;
  const std::string_view rest = logical.substr(WORKSPACE_PREFIX.size());
  if (!core::is_safe_relative_path(rest) || rest.starts_with(".orvu/") || rest.starts_with(".git/"))
    return WorkspacePathKind::Unsafe;
  auto segments = core::split_relative(rest);
  if (!segments || segments->empty()) return WorkspacePathKind::Unsafe;
  out = {std::string(rest), std::move(*segments)};
  return WorkspacePathKind::Usable;
}

std::optional<WorkspaceComparison> compare_workspace_file(
    const db::DbGuard& db, const Source& source, const std::filesystem::path& root,
    std::string_view scope_key, std::string_view logical, const WorkspacePath& path) {
  auto local = open_local(root, path.segments, /*create=*/false);
  if (!local) {
    // A missing folder on the way is a missing file; a link or file in the way is refused.
    std::vector<std::string> folders(path.segments.begin(), path.segments.end() - 1);
    std::error_code ec;
    std::filesystem::path p = root;
    for (const std::string& s : folders) {
      p /= s;
      const auto st = std::filesystem::symlink_status(p, ec);
      if (ec || st.type() == std::filesystem::file_type::not_found) return WorkspaceComparison{};
      if (st.type() != std::filesystem::file_type::directory) return std::nullopt;
    }
    return WorkspaceComparison{};
  }
  if (local->state == LocalFile::State::Missing) return WorkspaceComparison{};
  if (local->state == LocalFile::State::Other) return std::nullopt;
  WorkspaceComparison out;
  out.incoming = read_parted_file(source, logical);
  out.local = read_local(*local);
  if (out.local == out.incoming) {
    out.change = WorkspaceChange::Equal;
    return out;
  }
  const std::optional<std::string> seen = seen_ts(db, scope_key, path.relative);
  const bool local_changed =
      !seen || syncfmt::file_stamp(root / path.relative) != split_at_bar(*seen);
  const bool incoming_unchanged =
      seen &&
      text_after_bar(*seen) == std::optional<std::string_view>(fingerprint_hash(out.incoming));
  if (incoming_unchanged)
    out.change = WorkspaceChange::IncomingUnchanged;
  else
    out.change = local_changed ? WorkspaceChange::BothChanged : WorkspaceChange::TakeTheirs;
  return out;
}

namespace {

// What one import's pass over the incoming workspace files keeps between files.
struct WorkspacePass {
  const db::DbGuard& db;
  const Source& source;
  const ImportContext& context;
  std::string_view machine_name;
  ImportReport& report;
  const std::filesystem::path root = local_workspace_root(context);
  const std::string key = db::workspace_scope_key(db, context.space_id);
  std::vector<syncfmt::SeenMark> marks{};
  std::set<std::string, std::less<>> incoming_paths{};

  void unsafe(std::string_view logical) { add_warning(report, fmt::format(UNSAFE_PATH, logical)); }
  void mark(const WorkspacePath& path, std::string_view bytes) {
    marks.push_back({key, path.relative, local_fingerprint(root, path, bytes)});
  }
  LocalFile reopen(const WorkspacePath& path) {
    auto local = open_local(root, path.segments, false);
    if (!local) throw AppError::io(fmt::format("{} vanished while it was written", path.relative));
    return std::move(*local);
  }

  void import_file(const std::string& logical);
  void add_file(const std::string& logical, const WorkspacePath& path);
  void replace_file(const WorkspacePath& path, const WorkspaceComparison& compared);
  void keep_both(const WorkspacePath& path, const WorkspaceComparison& compared);
  void remove_files_gone();
};

void WorkspacePass::import_file(const std::string& logical) {
  WorkspacePath path;
  const WorkspacePathKind kind = workspace_path(logical, path);
  if (kind == WorkspacePathKind::Outside) return;
  if (kind == WorkspacePathKind::Unsafe) {
    unsafe(logical);
    return;
  }
  incoming_paths.insert(path.relative);
  auto compared = compare_workspace_file(db, source, root, key, logical, path);
  if (!compared) {
    // A folder here where a file arrives (or the reverse): the incoming file goes beside it.
    if (!keep_beside_clash(source, root, logical, path, machine_name, report)) unsafe(logical);
    return;
  }
  switch (compared->change) {
    case WorkspaceChange::LocalMissing:
      add_file(logical, path);
      return;
    case WorkspaceChange::Equal:
      report.workspace_unchanged += 1;
      mark(path, compared->local);
      return;
    case WorkspaceChange::IncomingUnchanged:
      report.workspace_unchanged += 1;
      return;
    case WorkspaceChange::TakeTheirs:
      replace_file(path, *compared);
      return;
    case WorkspaceChange::BothChanged:
      keep_both(path, *compared);
      return;
  }
}

void WorkspacePass::add_file(const std::string& logical, const WorkspacePath& path) {
  join_parts_to_file(source, logical, root, path.segments);
  const LocalFile written = reopen(path);
  if (written.state != LocalFile::State::Regular)
    throw AppError::io(fmt::format("{} vanished while it was written", path.relative));
  report.workspace_added += 1;
  mark(path, read_local(written));
}

void WorkspacePass::replace_file(const WorkspacePath& path, const WorkspaceComparison& compared) {
  const LocalFile local = reopen(path);
  // A bundle may come from a computer that never saw the local version, and no repository
  // history keeps what it replaces: a text stays as a version, other bytes as a copy.
  if (!context.repository) {
    if (core::is_valid_utf8(compared.local))
      versions::snapshot_file_version(db, context.space_id, path.relative, compared.local,
                                      versions::REASON_AGENT);
    else if (write_kept_both(local, context.machine.name, compared.local, path.relative))
      report.workspace_kept_both += 1;
  }
  write_local(local.folder.get(), local.name, compared.incoming, local.mode, false);
  report.workspace_updated += 1;
  mark(path, compared.incoming);
}

void WorkspacePass::keep_both(const WorkspacePath& path, const WorkspaceComparison& compared) {
  // Changed on both sides: the local file stays, the incoming one goes beside it. No seen mark,
  // so that the local edit still counts as one.
  const LocalFile local = reopen(path);
  if (write_kept_both(local, machine_name, compared.incoming, path.relative))
    report.workspace_kept_both += 1;
  else
    report.workspace_unchanged += 1;
}

void WorkspacePass::remove_files_gone() {
  // A repository holds every live file: a file shared once, unchanged here since and missing now
  // was deleted on the other side.
  std::vector<syncfmt::RecordKey> gone;
  for (const auto& [relative, seen] : syncfmt::seen_rows_map(db, key)) {
    if (incoming_paths.count(relative) != 0) continue;
    gone.push_back({key, relative});
    auto segments = core::split_relative(relative);
    if (!segments || segments->empty() || !core::is_safe_relative_path(relative)) continue;
    auto local = open_local(root, *segments, false);
    if (!local || local->state != LocalFile::State::Regular) continue;
    if (syncfmt::file_stamp(root / relative) != split_at_bar(seen)) continue;
    if (::unlinkat(local->folder.get(), local->name.c_str(), 0) != 0)
      throw AppError::io_errno(errno);
    report.workspace_removed += 1;
  }
  syncfmt::unmark_seen(db, gone);
}

}  // namespace

void import_workspace_files(const db::DbGuard& db, const Source& source,
                            const ImportContext& context, std::string_view machine_name,
                            ImportReport& report) {
  WorkspacePass pass{db, source, context, machine_name, report};
  const std::vector<std::string> logical =
      logical_file_paths(source.list(WORKSPACE_PREFIX.substr(0, WORKSPACE_PREFIX.size() - 1)));
  std::error_code ec;
  if (!logical.empty()) std::filesystem::create_directories(pass.root, ec);
  for (std::size_t i = 0; i < logical.size(); ++i) {
    if (i % PROGRESS_EVERY == 0) context.report(PHASE_WORKSPACE, i, logical.size());
    pass.import_file(logical[i]);
  }
  syncfmt::mark_seen(db, context.space_id, pass.marks);
  if (context.repository) pass.remove_files_gone();
}

}  // namespace orvu::syncimport
