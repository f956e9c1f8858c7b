// Writing a restored workspace file whole: a temporary file beside it, renamed over the old one,
// so that no reader ever sees a torn or empty file.
//
// Thread safety: stateless; two restores of one path race and the last rename wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::versions {

// The file's text when it is a readable regular file holding valid UTF-8; none otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Creates the missing parent folders, then replaces the file with `text`, keeping an old file's
// permission bits. Failures are AppError(Io) with the system's text.
void replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace orvu::versions
