// POSIX file operations of the workspace and file commands, with the system's errors as
// AppError(Io). Kept on raw calls (not std::filesystem) so that every link decision is explicit:
// which call follows a link and which one never does. The plumbing (descriptors, folder entries,
// whole-file reads, replacing a file) is core/fs.hpp's.
//
// Thread safety: stateless; every function may run on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::workspace::fsops {

namespace fs = std::filesystem;

// Metadata following links / of the entry itself; none on any failure.
std::optional<struct stat> stat_follow(const fs::path& p);
std::optional<struct stat> stat_entry(const fs::path& p);
inline bool path_exists(const fs::path& p) {
  return stat_follow(p).has_value();
}

// realpath(3). Failure: Io.
fs::path canonical(const fs::path& p);

// Where p leads on disk: the canonical form of p when it exists, otherwise that of its nearest
// existing ancestor with the missing names appended. Links are followed, a dangling one by its
// destination text, so a link that leads nowhere cannot hide where a later create would land.
// None when nothing on the way up exists, or when ".." follows a missing folder (a create
// along such a path could land anywhere).
std::optional<fs::path> locate(const fs::path& p);

// The part of full below root, '/'-separated, with "." and empty parts dropped; the full path
// (as UTF-8) when it does not lie under root.
std::string relative_to(const fs::path& full, const fs::path& root);

// True for NUL and the other C0 control characters, which no path on the reference platform
// may hold (NUL would also cut the path short in every system call).
bool has_control_char(std::string_view text);

// Replaces the file whole (core::replace_file). What is not a regular file (a FIFO) is written in
// place. no_follow refuses a link at the final name; without it the file a link leads to is
// replaced, as opening the link would. Failure: Io.
void write_file(const fs::path& p, std::string_view bytes, bool no_follow = false);
// mkdir -p. An existing folder (or link to one) is fine; anything else in the way is EEXIST.
void make_dirs(const fs::path& p);
// Removes a file or link, or a folder with everything below it. Links met inside are removed
// as links; nothing is ever entered through a link.
void remove_tree(const fs::path& p);
// Renames without ever replacing: false when something exists at `to`. Failure: Io.
bool rename_no_replace(const fs::path& from, const fs::path& to);

}  // namespace orvu::workspace::fsops
