#include "versions/restore.hpp"

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/safe_names.hpp"
#include "db/holder.hpp"
#include "versions/internal/file_write.hpp"
#include "versions/snapshots.hpp"
#include "versions/texts.hpp"
#include "workspace/guard.hpp"

namespace orvu::versions {

namespace {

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

void versions_restore(const VersionContentArgs& args) {
  core::app_data_dir();
  const std::string text = version_content(args);
  if (args.kind == texts::KIND_RECORD) {
    restore_record(args, text);
  } else if (args.kind == texts::KIND_FILE) {
    restore_file(args, text);
  } else {
    throw AppError::other(std::string(texts::UNKNOWN_KIND));
  }
}

}  // namespace orvu::versions
