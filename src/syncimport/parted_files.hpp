// Parted files of a sync folder: a file above the part size travels as "<path>.part-000", ...
// with an index "<path>.parts.json" naming the number of parts. The readers treat it as one
// logical file.
//
// Thread safety: stateless functions; the Source is read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::syncimport {

class Source;

// The logical files of a listing, in first-seen order without repeats: an index or a part
// ("<path>.part-" and exactly three digits) stands for its file.
std::vector<std::string> logical_file_paths(const std::vector<std::string>& paths);

// Writes the logical file `relative` of the source to dest_root/dest_segments: its parts in
// order when its index can be read, else the whole file. The destination's folders are made
// below dest_root without following links (a link in the way is an error); the bytes go to
// "<name>.orvu-partial" first, which is moved over the destination when complete and removed
// when the join fails. An index that parses but names no usable "parts" writes an empty file.
// Returns the number of bytes written; AppError(Io) or AppError(Json) on failure.
std::uint64_t join_parts_to_file(const Source& source, std::string_view relative,
                                 const std::filesystem::path& dest_root,
                                 const std::vector<std::string>& dest_segments);

// Throws what join_parts_to_file and read_parted_file would for the source's side of the logical
// file (an unreadable index, a part or the whole file missing), reading no file's bytes but the
// index.
void check_parted_file(const Source& source, std::string_view relative);

// The logical file's bytes: its parts joined, or the whole file when it has no readable index.
std::string read_parted_file(const Source& source, std::string_view relative);

}  // namespace orvu::syncimport
