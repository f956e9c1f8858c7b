// Whole-file reads and writes with the system's errors as AppError(Io).
//
// Thread safety: stateless.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvu::core {
class Fd;
}

namespace orvu::documents {

// The regular file at path, opened for reading without blocking: a FIFO or a device named like a
// document answers "not a regular file" at once instead of holding the worker for ever (the
// flag stays; regular files ignore it). Throws AppError(Io).
core::Fd open_regular_file(const std::filesystem::path& path);
// The same refusal for readers that open the path themselves.
void require_regular_file(const std::filesystem::path& path);

// The whole regular file at path.
std::string read_file(const std::filesystem::path& path);
// The path as text, anything that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace orvu::documents
