// ws_write, ws_write_binary, ws_mkdir, ws_delete and ws_rename.
#include <exception>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/file_versions.hpp"
#include "db/holder.hpp"
#include "workspace/guard.hpp"
#include "workspace/internal/byte_array.hpp"
#include "workspace/internal/fs_ops.hpp"
#include "workspace/texts.hpp"
#include "workspace/ws_commands.hpp"

namespace orvu::workspace {

using json = nlohmann::ordered_json;

namespace {

// A space's files lie under a top folder named by its id: "space/rest" keeps a version of
// "rest" in that space. The save goes on whatever the version step does.
void keep_version(std::string_view path, const std::string& old_text, std::string_view reason) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return;
  try {
    db::run_with_database([&](const db::DbGuard& c) {
      return db::snapshot_file_version(c, path.substr(0, slash), path.substr(slash + 1), old_text,
                                       reason);
    });
  } catch (const std::exception& e) {
    log::debug(TARGET_WORKSPACE, "ws_write: no version of {}: {}", path, e.what());
  }
}

}  // namespace

json ws_write(const WsWriteArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  fsops::make_dirs(wp.target.parent_path());
  std::optional<std::string> old_text;
  try {
    std::string bytes = core::read_file(wp.target);
    if (core::is_valid_utf8(bytes)) old_text = std::move(bytes);
  } catch (const AppError&) {
    // No earlier text to keep: a new file, a folder, or unreadable.
  }
  if (old_text && *old_text != args.content)
    keep_version(args.path, *old_text, args.reason.value_or(std::string(DEFAULT_REASON)));
  fsops::write_file(wp.target, args.content);
  log::debug(TARGET_WORKSPACE, "ws_write: {}", args.path);
  return nullptr;
}

json ws_write_binary(const WsWriteBinaryArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  fsops::make_dirs(wp.target.parent_path());
  fsops::write_file(wp.target, as_bytes(args.data));
  log::debug(TARGET_WORKSPACE, "ws_write_binary: {} ({} bytes)", args.path, args.data.size());
  return nullptr;
}

json ws_mkdir(const WsMkdirArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  fsops::make_dirs(wp.target);
  log::debug(TARGET_WORKSPACE, "ws_mkdir: {}", args.path);
  return nullptr;
}

json ws_delete(const WsDeleteArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  // One call must not wipe every space's files.
  if (is_workspace_root(wp)) throw AppError::other(std::string(DELETE_ROOT));
  auto st = fsops::stat_follow(wp.target);
  if (!st) throw AppError::not_found(std::string(NOT_FOUND) + args.path);
  // A link, even to a folder, is removed as a link: remove_tree never enters one.
  fsops::remove_tree(wp.target);
  log::debug(TARGET_WORKSPACE, "ws_delete: {}", args.path);
  return nullptr;
}

json ws_rename(const WsRenameArgs& args) {
  WorkspacePath from = resolve_workspace_path(args.from);
  WorkspacePath to = resolve_workspace_path(args.to);
  if (is_workspace_root(from)) throw AppError::other(std::string(RENAME_ROOT));
  if (!fsops::path_exists(from.target))
    throw AppError::not_found(std::string(NOT_FOUND) + args.from);
  // The entry itself: a dangling link at `to` is something there too.
  if (fsops::stat_entry(to.target)) throw AppError::other(std::string(ALREADY_EXISTS) + args.to);
  fsops::make_dirs(to.target.parent_path());
  if (!fsops::rename_no_replace(from.target, to.target))
    throw AppError::other(std::string(ALREADY_EXISTS) + args.to);
  log::debug(TARGET_WORKSPACE, "ws_rename: {} -> {}", args.from, args.to);
  return nullptr;
}

}  // namespace orvu::workspace
