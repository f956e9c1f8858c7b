/*
 * Resolves paths the page sends against the workspace folder, and checks full paths against the
 * application data folder. Both functions find where a path really leads, with links resolved, and
 * compare it by whole components through core::is_within. resolve_workspace_path creates the root
 * before any check, so canonicalizing the root cannot fail for lack of it. app_data_file_guard
 * turns every canonicalization failure into NotFound.
 */
#include "workspace/guard.hpp"

#include <cerrno>
#include <string>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "workspace/internal/fs_ops.hpp"
#include "workspace/texts.hpp"

namespace orvu::workspace {

namespace fs = std::filesystem;

WorkspacePath resolve_workspace_path(std::string_view relative) {
  fs::path root = core::app_data_dir() / WORKSPACE_FOLDER;
  fsops::make_dirs(root);
  // A plain substring test: a name such as "a..b" is refused too, before any path is built.
  if (relative.find("..") != std::string_view::npos)
    throw AppError::other(std::string(INVALID_DOTDOT));
  // As the reference platform's file system does; NUL would also cut the path short.
  if (fsops::has_control_char(relative)) throw AppError::io_errno(EINVAL);
  fs::path target = relative.empty() || relative == "." ? root : root / fs::path(relative);
  fs::path canonical_root = fsops::canonical(root);
  auto leads_to = fsops::locate(target);
  // A missing locate result (nothing on the way up exists, or ".." after a missing folder) counts
  // as escaping. The target is judged by where it leads but returned as joined, not canonical.
  if (!leads_to || !core::is_within(*leads_to, canonical_root))
    throw AppError::other(std::string(ESCAPES_WORKSPACE));
  return {std::move(root), std::move(target)};
}

bool is_workspace_root(const WorkspacePath& p) {
  return fsops::relative_to(p.target, p.root).empty();
}

fs::path app_data_file_guard(std::string_view path_text) {
  fs::path canonical_app = fsops::canonical(core::app_data_dir());
  fs::path canonical;
  try {
    if (fsops::has_control_char(path_text)) throw AppError::io_errno(EINVAL);
    canonical = fsops::canonical(fs::path(path_text));
  } catch (const AppError&) {
    throw AppError::not_found(std::string(FILE_NOT_FOUND) + std::string(path_text));
  }
  if (!core::is_within(canonical, canonical_app)) throw AppError::other(std::string(ACCESS_DENIED));
  return canonical;
}

}  // namespace orvu::workspace
