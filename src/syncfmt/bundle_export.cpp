/*
 * Writes a space into a ZIP through the record, file and metadata stages under the sync lock, then
 * records the export in the sync log. The archive goes to a temporary file named after the
 * destination and this process's id, and leftovers of dead processes are removed first. Each
 * database stage opens the database on its own, and the file stage runs between them without it.
 * The report is moved through the metadata stage, which returns the final one.
 */
#include "syncfmt/bundle_export.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/sync_lock.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/export_files.hpp"
#include "syncfmt/export_meta.hpp"
#include "syncfmt/export_records.hpp"
#include "syncfmt/texts.hpp"
#include "syncfmt/zip_target.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// Removes the unfinished archive on every path out, unless it was renamed into place.
struct TempFile {
  fs::path path;
  // The path is cleared after the rename, which makes this do nothing on success.
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::string temp_prefix(const fs::path& dest_path) {
  // For dest "out.zip" the prefix is ".out.zip.orvu-export-", and this process's file is that
  // prefix followed by its pid.
  return fmt::format(".{}.orvu-export-", dest_path.filename().string());
}

// Unfinished archives of earlier exports to the same name whose process is gone (killed before
// it could clean up); a live process's file is left alone.
void remove_dead_leftovers(const fs::path& folder, const fs::path& dest_path) {
  const std::string prefix = temp_prefix(dest_path);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const char* digits = name.data() + prefix.size();
    const char* end = name.data() + name.size();
    long pid = 0;
    auto [rest, error] = std::from_chars(digits, end, pid);
    // The name must go on with a positive pid followed by the end or a dot: "-1234" and "-1234.x"
    // qualify, "-abc" and "-0" do not.
    if (error != std::errc() || rest == digits || (rest != end && *rest != '.') || pid <= 0)
      continue;
    // Kept when it is this process or the process exists: kill with signal 0 succeeding, or
    // failing with anything but ESRCH (such as a permission error), both mean a live process.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // symlink_status does not follow links, so only a plain file is removed, never a link or its
    // target.
    if (!fs::is_regular_file(fs::symlink_status(entry.path(), ec))) continue;
    fs::remove(entry.path(), ec);
  }
}

}  // namespace

ExportReport export_bundle(const fs::path& app_data_dir, std::string_view space_id,
                           const fs::path& dest_path, ProgressFn progress) {
  // Any failure to take the lock is reported as the sync-running text.
  core::SyncLockGuard lock = [] {
    try {
      return core::sync_lock_acquire();
    } catch (const AppError&) {
      throw AppError::other(std::string(texts::SYNC_RUNNING_EXPORT));
    }
  }();

  ExportContext ctx;
  ctx.space_id = std::string(space_id);
  ctx.app_data_dir = app_data_dir;
  ctx.app_version = ORVU_VERSION;
  ctx.progress = std::move(progress);
  ctx.machine = core::machine_identity(app_data_dir);
  ctx.include = INCLUDE_ALL;

  const fs::path parent = dest_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw AppError::io(ec);
  }
  // A bare file name puts the temporary file in the current folder.
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  remove_dead_leftovers(folder, dest_path);
  TempFile temp{folder / fmt::format("{}{}", temp_prefix(dest_path), ::getpid())};
  ZipTarget target(temp.path);

  ExportReport report =
      db::run_with_database([&](const db::DbGuard& db) { return export_records(db, target, ctx); });
  export_space_files(target, ctx, report);
  report = db::run_with_database(
      [&](const db::DbGuard& db) { return export_space_meta(db, target, ctx, std::move(report)); });
  target.finish();

  nlohmann::json value;
  // A report that cannot be turned into a value is logged as null instead of failing an export
  // whose archive is complete.
  try {
    value = report_value_form(export_report_text_form(report));
  } catch (const std::exception&) {
    value = nullptr;
  }
  db::run_with_database([&](const db::DbGuard& db) {
    db::Transaction tx(db);
    db::insert_sync_log(db, space_id, "export", dest_path.string(), std::nullopt, value);
    // The rename runs inside the transaction, after the log row is inserted: if it throws, the
    // transaction is not committed and the row goes with it.
    core::commit_file(temp.path, dest_path);
    temp.path.clear();
    tx.commit();
  });
  return report;
}

}  // namespace orvu::syncfmt
