/*
 * File helpers for the host code: reading a regular file whole, replacing a file through the core
 * writer, and removing a file or folder quietly.
 */
#include "hosts/internal/files.hpp"

#include "core/fs.hpp"

namespace orvu::hosts::files {

namespace fs = std::filesystem;

std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return core::read_file_if(path);
}

void replace_file(const fs::path& path, std::string_view bytes) {
  core::replace_file(path, bytes);
}

void remove_path(const fs::path& path) {
  std::error_code ec;
  // symlink_status removes a link itself instead of following it into its target's folder.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

}  // namespace orvu::hosts::files
