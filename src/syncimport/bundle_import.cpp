#include "syncimport/bundle_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/machine_identity.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "db/holder.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/target.hpp"
#include "syncfmt/zip_reader.hpp"
#include "syncimport/full_import.hpp"
#include "syncimport/internal/nofollow.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"
#include "syncimport/workspace_import.hpp"

namespace orvu::syncimport {

namespace fs = std::filesystem;

namespace {

using internal::UniqueFd;

// One import at a time: clearing old staging folders can then never hit a live one.
std::mutex& import_lock() {
  static std::mutex lock;
  return lock;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Leftovers of imports that ended before they could clean up (a crash, a failed unpack).
void clear_old_staging(const fs::path& sync_dir) {
  std::error_code ec;
  fs::directory_iterator it(sync_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(STAGING_PREFIX)) remove_tree(entry.path());
  }
}

struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    if (!path.empty()) remove_tree(path);
  }
};

}  // namespace

std::uint64_t bundle_expansion_limit(std::uint64_t archive_size) {
  const std::uint64_t scaled = archive_size > UINT64_MAX / BUNDLE_EXPANSION_FACTOR
                                   ? UINT64_MAX
                                   : archive_size * BUNDLE_EXPANSION_FACTOR;
  return std::max(scaled, BUNDLE_MIN_EXPANSION_LIMIT);
}

void unpack_bundle(const fs::path& archive, const fs::path& staging, std::uint64_t limit) {
  const syncfmt::ZipReader reader(archive);
  std::error_code ec;
  const auto too_large = [&] {
    return AppError::io(fmt::format(fmt::runtime(ZIP_TOO_LARGE), limit));
  };

  // Every name and the declared sizes are checked before the first byte is written.
  std::uint64_t declared = 0;
  std::vector<std::vector<std::string>> targets;
  for (const syncfmt::ZipEntry& entry : reader.entries()) {
    std::string_view name = entry.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    auto segments = internal::split_relative(name);
    if (name.empty() || !syncfmt::is_valid_target_path(name) || !segments)
      throw AppError::io(fmt::format(fmt::runtime(ZIP_UNSAFE_NAME), core::utf8_lossy(entry.name)));
    if (entry.size > limit - std::min(limit, declared)) throw too_large();
    declared += entry.size;
    targets.push_back(std::move(*segments));
  }

  fs::create_directories(staging, ec);
  if (ec) throw AppError::io(ec);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const syncfmt::ZipEntry& entry = reader.entries()[i];
    if (entry.name.ends_with('/')) {
      if (!internal::open_folder(staging, targets[i], /*create=*/true))
        throw AppError::io(
            fmt::format(fmt::runtime(ZIP_ENTRY_CLASH), core::utf8_lossy(entry.name)));
      continue;
    }
    const std::vector<std::string> folders(targets[i].begin(), targets[i].end() - 1);
    auto folder = internal::open_folder(staging, folders, /*create=*/true);
    if (!folder)
      throw AppError::io(fmt::format(fmt::runtime(ZIP_ENTRY_CLASH), core::utf8_lossy(entry.name)));
    // O_EXCL: an entry never replaces one written before it, nor anything through a link.
    UniqueFd out(::openat(folder->get(), targets[i].back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
      if (errno == EEXIST)
        throw AppError::io(
            fmt::format(fmt::runtime(ZIP_ENTRY_CLASH), core::utf8_lossy(entry.name)));
      throw AppError::io_errno(errno);
    }
    reader.read(entry, [&](std::string_view chunk) {
      written += chunk.size();
      if (written > limit) throw too_large();
      write_all(out.get(), chunk);
    });
    if (::close(out.release()) != 0) throw AppError::io_errno(errno);
  }
}

ImportReport import_bundle(const fs::path& app_data_dir, const ImportBundleArgs& args,
                           ProgressReporter progress) {
  const core::MachineIdentity machine = core::machine_identity(app_data_dir);
  const fs::path bundle(args.src_path);
  std::error_code ec;
  if (!fs::is_regular_file(bundle, ec))
    throw AppError::not_found(fmt::format(fmt::runtime(BUNDLE_NOT_FOUND), args.src_path));

  const std::lock_guard<std::mutex> serialised(import_lock());
  const fs::path sync_dir = app_data_dir / "sync";
  clear_old_staging(sync_dir);
  StagingFolder staging{sync_dir / (std::string(STAGING_PREFIX) + core::new_uuid_v4())};
  if (progress) progress(PHASE_UNPACK, 0, 1);
  const std::uint64_t size = fs::file_size(bundle, ec);
  if (ec) throw AppError::io(ec);
  unpack_bundle(bundle, staging.path, bundle_expansion_limit(size));

  ImportContext context;
  context.space_id = args.org_id;
  context.machine = machine;
  context.app_data_dir = app_data_dir;
  context.app_version = ORVU_VERSION;
  context.progress = std::move(progress);
  const Source source(staging.path);

  auto [manifest, report] = check_import_source(source, context);
  copy_sync_files(source, context, report);
  const std::string& exporter = manifest.machine.name;
  db::run_with_database([&](const db::DbGuard& db) {
    import_workspace_files(db, source, context, exporter, report);
  });
  db::run_with_database([&](const db::DbGuard& db) {
    import_sync_folder(db, source, context, exporter, report);
    nlohmann::json value;
    try {
      value = import_report_json(report);
    } catch (const std::exception&) {
      value = nullptr;
    }
    db::insert_sync_log(db, args.org_id, "import", args.src_path, report.bundle.machine_name,
                        value);
  });
  return report;
}

}  // namespace orvu::syncimport
