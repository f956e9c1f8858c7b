// Path scopes: lists of allow and deny patterns over absolute paths, as the asset protocol and
// the file-system plug-in use them. "$APPDATA" in a pattern stands for the application data
// folder, "*" for any part of one name, "**" for any number of folder levels (none included),
// "?" for one character. Matching is case-sensitive and a "/" is only ever matched literally.
//
// A path is judged after lexical normalisation (".", ".." and repeated separators resolved) and
// again after symbolic links are resolved, so neither "a/../../x" nor a link that points out of
// the folder gets past a scope.
//
// Thread safety: a PathScope is immutable once built; matching is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::context {

// Whole-text glob match of one path against one pattern (both with "/" separators).
bool glob_match_path(std::string_view pattern, std::string_view path);

// Whole-text glob match of a label ("main", "python-run-*"): "*" and "?" match any character.
bool glob_match_label(std::string_view pattern, std::string_view label);

// "." and ".." resolved, repeated and trailing separators removed; nullopt for a relative path
// or one whose ".." climbs above the root.
std::optional<std::filesystem::path> normalize_absolute(const std::filesystem::path& path);

class PathScope {
 public:
  // Patterns as written (with "$APPDATA"); app_data is the folder that "$APPDATA" stands for.
  PathScope(std::vector<std::string> allow, std::vector<std::string> deny,
            std::filesystem::path app_data);

  // True when the path matches an allow pattern and no deny pattern, both as normalised and
  // with its links resolved (when it exists). A relative path is never allowed.
  bool allows(const std::filesystem::path& path) const;

  const std::vector<std::string>& allow_patterns() const { return allow_; }

 private:
  bool matches(const std::string& app_data, const std::string& path) const;

  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  // The folder as given and with its links resolved (they differ when it sits behind a link).
  std::string lexical_app_data_;
  std::string canonical_app_data_;
};

}  // namespace orvu::context
