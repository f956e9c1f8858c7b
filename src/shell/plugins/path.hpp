// The shell's path helpers (group `path`), on "/"-separated Linux paths:
//   basename {path, ext?}, dirname {path}, extname {path}, is_absolute {path},
//   join {paths}, normalize {path}, resolve {paths}, resolve_directory {directory, path?}.
// `directory` is the base-directory number the page's library sends (AppData = 14, Home = 21 ...).
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::shell::plugins {

enum class BaseDirectory : int {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

// Lexical: "a//b/./c/../d/" -> "a/b/d"; "" -> "."; ".." kept where it cannot be resolved.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
// From the right until absolute, then from the working folder; normalised.
std::string resolve_paths(const std::vector<std::string>& parts);
// The folder, or nullopt where this desktop has none.
std::optional<std::string> base_directory(BaseDirectory dir);

nlohmann::json path_invoke(std::string_view op, const nlohmann::json& args);

}  // namespace orvu::shell::plugins
