#include "syncimport/bundle_import.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/machine_identity.hpp"
#include "db/holder.hpp"
#include "db/sync_log.hpp"
#include "syncimport/full_import.hpp"
#include "syncimport/internal/bundle_entries.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"
#include "syncimport/workspace_import.hpp"

namespace orvu::syncimport {

namespace fs = std::filesystem;

namespace {

// One import at a time: clearing old staging folders can then never hit a live one.
std::mutex& import_lock() {
  static std::mutex lock;
  return lock;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Leftovers of imports that unpacked bundles to staging folders and ended before they could
// clean up (a crash, a failed unpack).
void clear_old_staging(const fs::path& sync_dir) {
  std::error_code ec;
  fs::directory_iterator it(sync_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(STAGING_PREFIX)) remove_tree(entry.path());
  }
}

}  // namespace

ImportReport import_bundle(const fs::path& app_data_dir, const ImportBundleArgs& args,
                           syncfmt::ProgressFn progress) {
  const core::MachineIdentity machine = core::machine_identity(app_data_dir);
  const fs::path bundle(args.src_path);
  std::error_code ec;
  if (!fs::is_regular_file(bundle, ec))
    throw AppError::not_found(fmt::format(BUNDLE_NOT_FOUND, args.src_path));

  const std::lock_guard<std::mutex> serialised(import_lock());
  clear_old_staging(app_data_dir / "sync");
  if (progress) progress(PHASE_UNPACK, 0, 1);
  const std::uint64_t size = fs::file_size(bundle, ec);
  if (ec) throw AppError::io(ec);
  const Source source = Source::bundle(bundle, bundle_expansion_limit(size));

  ImportContext context;
  context.space_id = args.org_id;
  context.machine = machine;
  context.app_data_dir = app_data_dir;
  context.app_version = ORVU_VERSION;
  context.progress = std::move(progress);

  // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
  auto checked = check_import_source(source, context);
  const syncfmt::Manifest& manifest = checked.first;
  ImportReport& report = checked.second;
  internal::check_bundle_entries(source, manifest, report);
  check_source_before_writing(source, context);
  // Files and the workspace go before the records' transaction: a later failure says what stays.
  try {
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
  } catch (const AppError& e) {
    throw with_applied_steps(e, report);
  }
  return report;
}

}  // namespace orvu::syncimport
