#include "versions/restore.hpp"

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/json_record.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/safe_names.hpp"
#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "db/synced_tables.hpp"
#include "versions/internal/file_write.hpp"
#include "versions/internal/record_io.hpp"
#include "versions/snapshots.hpp"
#include "versions/texts.hpp"
#include "workspace/guard.hpp"

namespace orvu::versions {

namespace {

void restore_record(const VersionContentArgs& args, const std::string& text) {
  if (!args.table || !args.record_id) throw AppError::other(std::string(texts::SAY_WHICH_RECORD));
  const db::SyncTable* described = db::synced_table_spec(*args.table);
  if (described == nullptr) throw AppError::other(std::string(texts::UNKNOWN_TABLE));
  nlohmann::json row = json::parse_reporting_duplicates(text).value;
  if (!row.is_object())
    throw AppError::json(fmt::format(texts::NOT_AN_OBJECT, json::describe_unexpected(row)));
  // The copy comes back as a new change, so the sync carries it like any edit.
  if (described->ts_column) row[std::string(*described->ts_column)] = core::now_iso();

  db::run_with_database([&](const db::DbGuard& db) {
    try {
      snapshot_record_version(db, args.org_id, *args.table, *args.record_id, REASON_RESTORE);
    } catch (const AppError& e) {
      // The restore goes on without a copy of the current row.
      log::warn(texts::TARGET, "versions_restore: no version of {} {}: {}", *args.table,
                *args.record_id, e.display());
    }
    upsert_known_columns(db, *described, row);
  });
}

void restore_file(const VersionContentArgs& args, const std::string& text) {
  if (!args.path) throw AppError::other(std::string(texts::SAY_WHICH_FILE));
  const std::string& path = *args.path;
  if (!core::is_safe_relative_path(path) || !core::is_safe_relative_path(args.org_id) ||
      args.org_id.find('/') != std::string::npos)
    throw AppError::other(std::string(texts::NOT_A_WORKSPACE_PATH));
  // The workspace guard also refuses a path that links out of the workspace.
  const std::filesystem::path target =
      workspace::resolve_workspace_path(args.org_id + "/" + path).target;

  if (auto current = read_text_file(target)) {
    // A restore can itself be undone: keep what it replaces. No copy, no write.
    db::run_with_database([&](const db::DbGuard& db) {
      return snapshot_file_version(db, args.org_id, path, *current, REASON_RESTORE);
    });
  }
  replace_file(target, text);
}

}  // namespace

bool versions_snapshot_record(const SnapshotRecordArgs& args) {
  const std::string reason = args.reason.value_or(std::string(texts::DEFAULT_SNAPSHOT_REASON));
  return db::run_with_database([&](const db::DbGuard& db) {
    return snapshot_record_version(db, args.org_id, args.table, args.record_id, reason);
  });
}

void versions_restore(const VersionContentArgs& args) {
  core::app_data_dir();  // fails first when there is no folder to restore into
  const std::string text = version_content(args);
  if (args.kind == texts::KIND_RECORD) {
    restore_record(args, text);
  } else if (args.kind == texts::KIND_FILE) {
    restore_file(args, text);
  } else {
    throw AppError::other(std::string(texts::UNKNOWN_KIND));
  }
  log::debug(texts::TARGET, "versions_restore: {} version {} written back", args.source, args.id);
}

}  // namespace orvu::versions
