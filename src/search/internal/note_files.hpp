// Reading one note of the workspace index.
//
// Thread safety: stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvu::search {

// The whole file, or none when it cannot be opened or read, is not a regular file, or is
// larger than a note may be. Links are followed.
std::optional<std::string> read_note(const std::filesystem::path& path);

}  // namespace orvu::search
