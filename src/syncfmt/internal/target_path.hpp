// Paths of a sync target, whose folder tree outside data (a teammate's commit) may have planted
// links in. The walking itself is core/fs.hpp's: no link is ever entered.
//
// Thread safety: stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"

namespace orvu::syncfmt::internal {

// The '/'-separated segments of a target path; AppError(Io) for an empty path or one with an
// empty, "." or ".." segment, a '\' or a NUL.
std::vector<std::string> split_target_path(std::string_view path);

// The folder that holds the last segment, opened below root. With create, missing folders are
// made and a link where a folder belongs is replaced by a folder (a regular file in the way is
// an error: nothing of the user's is deleted). Without create, none when any component is
// missing, a link or not a folder. Failure: AppError(Io).
std::optional<core::Fd> open_parent(const std::filesystem::path& root,
                                    const std::vector<std::string>& segments, bool create);

}  // namespace orvu::syncfmt::internal
