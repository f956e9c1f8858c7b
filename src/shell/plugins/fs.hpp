// The file-system plug-in's operations, confined to the `fs` scope of the access table: the
// application data folder and everything beneath it. Every path is normalised and its links
// resolved before the check; a path outside is refused with "forbidden path: {}".
//
// Operation arguments and results (JSON, keys as the page sends them):
//   exists {path} -> bool            mkdir {path, options?: {recursive}} -> null
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path} -> [bytes]      read_text_file {path} -> text
//   read_text_file_lines {path} -> rid      read_text_file_lines_next {rid} -> {line, done}
//   stat {path} -> {isFile, isDirectory, isSymlink, size, mtime, atime, mode, ...}
//   write_file {path, data: [bytes] | text, options?: {append, create, createNew}} -> null
//   write_text_file {path, data: text, options?} -> null
//   open {path, options?: {read, write, append, truncate, create, createNew}} -> rid
//   write {rid, data} -> bytes written
//
// Thread safety: every function may be called from any thread; open resources are kept in a
// process-wide table under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "context/path_scope.hpp"

namespace orvu::shell::plugins {

// "forbidden path: {}"
std::string forbidden_path_text(std::string_view path);

// The scope from the access table's `fs` entry with $APPDATA as given.
context::PathScope fs_scope(const std::filesystem::path& app_data);

// The path when the scope allows it, else AppError "forbidden path: {path as given}".
std::filesystem::path check_fs_path(const context::PathScope& scope, std::string_view path);

// Runs operation op ("read_text_file", ...) with its arguments; AppError on refusal or failure.
nlohmann::json fs_invoke(std::string_view op, const nlohmann::json& args,
                         const context::PathScope& scope);

// Closes a file or line reader that open / read_text_file_lines handed out (the `resources`
// group's close); false for an unknown id.
bool close_fs_resource(uint64_t rid);

}  // namespace orvu::shell::plugins
