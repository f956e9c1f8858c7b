// The two path guards: resolve_workspace_path for every path of the workspace commands (and the
// shell-command runner's working folder), app_data_file_guard for full paths that must lie in
// the application data folder. Both judge a path by where it really leads (links resolved),
// compared by whole path components, so workspace2 is not inside workspace.
//
// Thread safety: no state, no lock; safe from any thread, concurrently with itself.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvu::workspace {

struct WorkspacePath {
  std::filesystem::path root;    // app data folder joined with "workspace", not canonical
  std::filesystem::path target;  // root joined with the relative text, not canonical
};

// Creates the root when missing (on every call, before any check), then refuses texts holding
// "..", control characters, or leading outside the root. Errors: Other "Invalid path: contains
// '..'", Other "Path escapes workspace directory", Io, Other "Failed to get app data dir".
WorkspacePath resolve_workspace_path(std::string_view relative);

// True when the relative text names the root itself ("", ".", "./.", ...).
bool is_workspace_root(const WorkspacePath& p);

// The canonical form of a full path that exists and lies inside the application data folder.
// Errors: NotFound "File not found: {text}", Other "Access denied: path outside app data
// directory", Io, Other "Failed to get app data dir".
std::filesystem::path app_data_file_guard(std::string_view path_text);

}  // namespace orvu::workspace
