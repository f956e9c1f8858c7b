/*
 * Checks a sync source before an import writes anything, copies its file folders, and tests
 * "waiting" markers. check_import_source reads the manifest and the space file, refuses another
 * format or space, and builds the report with its first warnings. check_source_before_writing then
 * runs the open and path checks that later steps would otherwise fail on halfway. copy_sync_files
 * walks FILE_FOLDERS and copies each logical file that is not already present. FILE_FOLDERS and
 * copied_segments serve both the check and the copy, so both look at the same files.
 * with_applied_steps rewrites a later step's error to name what had already been copied.
 */
#include "syncimport/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "core/text.hpp"
#include "db/statement.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/parted_files.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"
#include "syncimport/workspace_import.hpp"

namespace orvu::syncimport {

namespace {

// One source folder of a bundle (its prefix ends in a slash), the folder it is copied to under the
// application data folder, and the report counter that copy_sync_files raises for each file
// copied.
struct FileFolder {
  std::string_view source;
  std::string_view destination;
  std::uint64_t ImportReport::*counter;
};
constexpr FileFolder FILE_FOLDERS[] = {
    {"files/documents/", "documents", &ImportReport::documents_copied},
    {"files/figures/", "figures", &ImportReport::figures_copied},
    {"files/attachments/", "chat-attachments", &ImportReport::attachments_copied},
};
// Progress is reported before files 0, 20, 40 and so on of each folder.
constexpr std::uint64_t PROGRESS_EVERY = 20;

// A regular file stands at dest_root/segments (reached without following links).
bool regular_file_at(const std::filesystem::path& dest_root,
                     const std::vector<std::string>& segments) {
  // segments must hold at least the file name; every entry but the last is a folder.
  std::vector<std::string> folders(segments.begin(), segments.end() - 1);
  auto folder = core::open_below(dest_root, folders);
  // A folder that cannot be reached answers false, so the copy goes ahead and meets that folder
  // itself.
  if (!folder) return false;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW keeps a link at the final name from counting as a file that is present.
  return ::fstatat(folder->get(), segments.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// The folders of dest_root/segments that are there are folders reached without a link: else the
// copy would fail half way.
void check_destination(const std::filesystem::path& dest_root,
                       const std::vector<std::string>& segments) {
  std::filesystem::path p = dest_root;
  // Only the folders are tested; the last segment is the file name.
  for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
    p /= segments[k];
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(p, ec).type();
    // The first missing folder ends the check, since the copy will make it and everything below
    // it.
    if (type == std::filesystem::file_type::not_found) return;
    // Anything but a folder there, a link included, refuses the import before any file is written.
    if (ec || type != std::filesystem::file_type::directory)
      throw AppError::io(
          fmt::format("Cannot write below {}: a link or a file is in the way", dest_root.string()));
  }
}

// The path below a files/ folder when it is one the copy takes (else it is a warning there).
std::optional<std::vector<std::string>> copied_segments(const FileFolder& folder,
                                                        std::string_view path) {
  // These are the same tests that copy_sync_files makes, so a path that the copy skips with a
  // warning is not checked here.
  if (!path.starts_with(folder.source)) return std::nullopt;
  const std::string_view rest = path.substr(folder.source.size());
  auto segments = core::split_relative(rest);
  if (!segments || !core::is_safe_relative_path(rest)) return std::nullopt;
  for (const std::string& segment : *segments)
    if (core::is_reserved_device_name(segment)) return std::nullopt;
  return segments;
}

// Folders whose .json files the record passes read whole.
constexpr std::string_view READ_FOLDERS[] = {"tombstones", "restored", "moved", "members"};

// Each .json file of the folder is opened and closed, which throws the error that open_regular
// gives for a file that cannot be opened.
void check_openable(const Source& source, std::string_view folder) {
  for (const std::string& path : source.list(folder)) {
    if (!internal::is_json_path(path)) continue;
    const core::Fd fd(source.open_regular(path));
  }
}

}  // namespace

syncfmt::Manifest read_manifest(const Source& source) {
  auto bytes = source.try_read("manifest.json");
  // A missing manifest and one that cannot be parsed both become Other errors; the parse fault's
  // detail goes into the message.
  if (!bytes) throw AppError::other(std::string(MANIFEST_MISSING));
  try {
    return syncfmt::read_manifest(*bytes);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(MANIFEST_UNREADABLE, e.detail()));
  }
}

std::optional<syncfmt::SpaceFile> read_space_file(const Source& source) {
  auto bytes = source.try_read("space.json");
  if (!bytes) return std::nullopt;
  syncfmt::SpaceFile file;
  try {
    file = syncfmt::read_space_file(*bytes);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(SPACE_FILE_UNREADABLE, e.detail()));
  }
  // The format is judged only after the file has parsed.
  if (auto refusal = syncfmt::space_format_refusal(file.format)) throw AppError::other(*refusal);
  return file;
}

std::vector<std::uint64_t> parse_version(std::string_view version) {
  // "1.12.3" gives {1, 12, 3}; " 2.0-beta " gives {2, 0}; "v3" and "" give {0}; a run of digits
  // too large for 64 bits gives 0.
  std::string_view text = core::trim_unicode_space(version);
  std::vector<std::uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t n = 0;
    if (digits > 0) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
      if (ec != std::errc()) n = 0;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::pair<syncfmt::Manifest, ImportReport> check_import_source(const Source& source,
                                                               const ImportContext& context) {
  syncfmt::Manifest manifest = read_manifest(source);
  if (auto refusal =
          syncfmt::manifest_format_refusal(manifest.format, syncfmt::FormatReader::Bundle))
    throw AppError::other(*refusal);
  // The manifest's org_id must equal this space's id.
  if (manifest.org_id != context.space_id) throw AppError::other(std::string(OTHER_ORGANIZATION));
  if (auto space = read_space_file(source); space && space->space_id != context.space_id)
    throw AppError::other(std::string(OTHER_TEAM_SPACE));

  ImportReport report;
  report.bundle = {manifest.format,     manifest.app_version,  manifest.org_id,
                   manifest.machine.id, manifest.machine.name, manifest.exported_at};
  report.started = std::chrono::steady_clock::now();
  // The same-machine warning applies only to bundle imports, not to a repository.
  if (manifest.machine.id == context.machine.id && !context.repository)
    add_warning(report, SAME_MACHINE);
  const auto theirs = parse_version(manifest.app_version);
  const auto ours = parse_version(context.app_version);
  // Missing pieces count as 0, so "1.2" equals "1.2.0"; the first piece that differs decides, so
  // "1.10" is newer than "1.9"; an older bundle adds no warning.
  for (size_t i = 0; i < std::max(theirs.size(), ours.size()); ++i) {
    const std::uint64_t a = i < theirs.size() ? theirs[i] : 0;
    const std::uint64_t b = i < ours.size() ? ours[i] : 0;
    if (a == b) continue;
    if (a > b) add_warning(report, fmt::format(NEWER_VERSION, manifest.app_version));
    break;
  }
  return {std::move(manifest), std::move(report)};
}

void check_source_before_writing(const Source& source, const ImportContext& context) {
  for (const FileFolder& folder : FILE_FOLDERS) {
    const std::filesystem::path dest_root = context.app_data_dir / folder.destination;
    // The destination check is made only for paths that the copy would write.
    for (const std::string& path : logical_file_paths(source.list(folder.source))) {
      auto segments = copied_segments(folder, path);
      if (!segments) continue;
      check_parted_file(source, path);
      check_destination(dest_root, *segments);
    }
  }
  for (const std::string& path : logical_file_paths(source.list("workspace"))) {
    WorkspacePath usable;
    // Only workspace paths judged usable are checked, since only those are read later.
    if (workspace_path(path, usable) == WorkspacePathKind::Usable) check_parted_file(source, path);
  }
  // Every synced table's record folder and each of the READ_FOLDERS is checked.
  for (const syncfmt::SyncTable& table : syncfmt::SYNC_TABLES)
    check_openable(source, "records/" + std::string(table.name));
  for (std::string_view folder : READ_FOLDERS) check_openable(source, folder);
}

AppError with_applied_steps(const AppError& error, const ImportReport& report) {
  const std::pair<std::uint64_t, std::string_view> applied[] = {
      {report.documents_copied, "document file"},
      {report.figures_copied, "figure"},
      {report.attachments_copied, "attachment"},
      {report.workspace_added + report.workspace_updated, "workspace file"},
      {report.workspace_kept_both, "kept-both copy"},
  };
  std::string list;
  for (const auto& [n, noun] : applied)
    if (n > 0)
      list += fmt::format("{}{} {}{}", list.empty() ? "" : ", ", n, noun, n == 1 ? "" : "s");
  // When nothing was applied, the original error comes back unchanged.
  if (list.empty()) return error;
  const std::string text = fmt::format(APPLIED_BEFORE_FAILURE, error.detail(), list);
  // A database error keeps its SQLite codes and has only its message replaced.
  if (error.sqlite()) {
    SqliteError sqlite = *error.sqlite();
    sqlite.message = text;
    return AppError::database(std::move(sqlite));
  }
  return AppError(error.kind(), text);
}

void copy_sync_files(const Source& source, const ImportContext& context, ImportReport& report) {
  for (const FileFolder& folder : FILE_FOLDERS) {
    const std::vector<std::string> files = logical_file_paths(source.list(folder.source));
    // The phase name is the source prefix without its trailing slash, such as "files/documents".
    const std::string_view phase = folder.source.substr(0, folder.source.size() - 1);
    const std::filesystem::path dest_root = context.app_data_dir / folder.destination;
    for (std::uint64_t n = 0; n < files.size(); ++n) {
      if (n % PROGRESS_EVERY == 0) context.report(phase, n, files.size());
      const std::string& path = files[n];
      // A listed path outside the folder's prefix is skipped without a warning; an unsafe path
      // below it is warned about.
      if (!path.starts_with(folder.source)) continue;
      const std::string_view rest = std::string_view(path).substr(folder.source.size());
      auto segments = core::split_relative(rest);
      bool safe = segments && core::is_safe_relative_path(rest);
      if (safe)
        for (const std::string& segment : *segments)
          safe = safe && !core::is_reserved_device_name(segment);
      if (!safe) {
        add_warning(report, fmt::format(UNSAFE_PATH, path));
        continue;
      }
      // A regular file already at the destination is counted as present and never overwritten.
      if (regular_file_at(dest_root, *segments)) {
        report.files_present += 1;
        continue;
      }
      join_parts_to_file(source, path, dest_root, *segments);
      // The member pointer raises this folder's own counter in the report.
      report.*(folder.counter) += 1;
    }
  }
}

bool waiting_targets_present(std::string_view text, const db::DbGuard& db) {
  auto parsed = parse_json_text(text);
  // Text that is not an array of strings counts as arrived.
  if (!parsed || !parsed->is_array()) return true;
  for (const auto& item : *parsed)
    if (!item.is_string()) return true;
  for (const auto& item : *parsed) {
    const std::string& entry = item.get_ref<const std::string&>();
    const size_t colon = entry.find(':');
    // Each entry is "kind:id", split at the first colon, so "space:a:b" names the id "a:b"; an
    // entry with no colon counts as arrived.
    if (colon == std::string::npos) return true;
    const std::string_view kind = std::string_view(entry).substr(0, colon);
    const std::string id = entry.substr(colon + 1);
    std::int64_t count = 0;
    // A case counts as arrived when its row exists or when a tombstone records its deletion.
    if (kind == "case")
      count = db::query_int(db,
                            "SELECT (SELECT count(*) FROM investigations WHERE id = ?1) + "
                            "(SELECT count(*) FROM sync_tombstones WHERE table_name = "
                            "'investigations' AND record_id = ?1)",
                            id)
                  .value_or(0);
    else if (kind == "space")
      count = db::query_int(db, "SELECT count(*) FROM organizations WHERE id = ?1", id).value_or(0);
    else
      return true;
    // The first entry found ends the test; false only when every entry is a known kind and none is
    // found, as for an empty array.
    if (count > 0) return true;
  }
  return false;
}

}  // namespace orvu::syncimport
