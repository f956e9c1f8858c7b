// The texts that the workspace and file commands show or write, and their log targets.
#pragma once

#include <string_view>

namespace orvu::workspace {

// Log target names passed as the first argument of log::debug; writing.cpp tags every workspace
// command message with TARGET_WORKSPACE.
inline constexpr std::string_view TARGET_WORKSPACE = "orvu_desktop_lib::commands::workspace";
inline constexpr std::string_view TARGET_FILES = "orvu_desktop_lib::commands::files";

// The workspace guard.
inline constexpr std::string_view WORKSPACE_FOLDER = "workspace";
inline constexpr std::string_view INVALID_DOTDOT = "Invalid path: contains '..'";
inline constexpr std::string_view ESCAPES_WORKSPACE = "Path escapes workspace directory";

// Listing, reading and changing the workspace.
inline constexpr std::string_view NOT_A_DIRECTORY = "Not a directory";
// Texts that end in ": " are prefixes, and the caller appends the path or name. For example,
// ws_delete builds NOT_FOUND + args.path, which gives "Not found: a/b.md".
inline constexpr std::string_view FILE_NOT_FOUND = "File not found: ";
inline constexpr std::string_view NOT_FOUND = "Not found: ";
inline constexpr std::string_view FAILED_TO_READ = "Failed to read file: ";
inline constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";
// The two {} slots are format placeholders, filled in order: first the size found, then the limit.
inline constexpr std::string_view TOO_LARGE = "too large: {} MB, at most {} MB";
inline constexpr std::string_view ALREADY_EXISTS = "Already exists: ";
// ws_delete throws this, and RENAME_ROOT below is thrown by ws_rename, when the resolved path is
// the workspace root itself.
inline constexpr std::string_view DELETE_ROOT = "The workspace folder itself cannot be deleted.";
inline constexpr std::string_view RENAME_ROOT =
    "The workspace folder itself cannot be renamed or moved.";
// The version reason ws_write records when the call gives no reason.
inline constexpr std::string_view DEFAULT_REASON = "user";

// Application data files.
inline constexpr std::string_view ACCESS_DENIED = "Access denied: path outside app data directory";
inline constexpr std::string_view ESCAPES_APP_DATA = "Path escapes app data directory";
inline constexpr std::string_view INVALID_COMPONENT = "Invalid path component: ";
inline constexpr std::string_view INVALID_FILENAME = "Invalid filename: ";
inline constexpr std::string_view DEFAULT_SUBDIR = "documents";
inline constexpr std::string_view DATABASE_FILE_REFUSED =
    "The database is in use: orvu.db and its journal files cannot be deleted.";

// Exports and opening files.
inline constexpr std::string_view EMPTY_EXPORT_PATH = "Empty export path";
inline constexpr std::string_view PDF_NATIVE_REFUSED = "Native PDF export is currently macOS-only";
// It ends with "." so that an appended extension reads as ".ext".
inline constexpr std::string_view UNSUPPORTED_TYPE = "Refusing to open unsupported file type: .";
inline constexpr std::string_view FAILED_TO_OPEN = "Failed to open file: ";
// The first slot takes the launcher and the second takes what it failed with.
inline constexpr std::string_view LAUNCHER_FAILED = "Launcher {} failed with {}";

}  // namespace orvu::workspace
