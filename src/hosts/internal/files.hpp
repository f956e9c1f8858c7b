// File helpers of the git hosts: whole-file reads and the replace-by-rename write.
//
// Thread safety: stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::hosts::files {

// The whole file, or none when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Writes the bytes beside the file and renames them over it (keeping the old file's mode), so
// that no reader ever sees a torn or empty file. AppError(Io) on failure; the old file then stays.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// Removes a file or a link; a folder with its whole content (links inside are not followed).
// Every failure is ignored.
void remove_path(const std::filesystem::path& path);

}  // namespace orvu::hosts::files
