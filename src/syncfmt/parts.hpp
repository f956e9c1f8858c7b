// Large files in parts, file fingerprints and the recursive file listing.
//
// A file of the file sub-trees above the part size is stored as pieces "{path}.part-000", ...
// (each exactly part_size bytes, the last 1 to part_size) plus the index "{path}.parts.json",
// compact JSON {"parts":n,"size":bytes}. Smaller files are stored whole. A file stored whole
// after it was once stored in parts loses its old pieces and index, so a tree never holds both
// forms of one path.
//
// Fingerprint of a workspace file: "{stamp}|{short hash}", the stamp being its modification
// time in whole milliseconds since 1970 (empty when unreadable or before 1970) and the short hash
// the first 12 bytes of the SHA-256 of its bytes as 24 lower-case hex digits.
//
// Thread safety: stateless functions; the target belongs to the calling export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"
#include "core/sha256.hpp"

namespace orvu::syncfmt {

class SyncTarget;

struct PartsIndex {
  std::uint64_t parts = 0;
  std::uint64_t size = 0;

  static constexpr std::string_view record_name = "PartsIndex";
  static constexpr auto fields() {
    using R = PartsIndex;
    return std::tuple{json::required("parts", &R::parts), json::required("size", &R::size)};
  }
};
std::string write_parts_index(const PartsIndex& index);
PartsIndex read_parts_index(std::string_view bytes);

// Stores the file at `path` of the target, whole or in parts; the source's size as read before
// copying. Streams: at most one piece and a 1 MiB buffer are in memory. AppError(Io).
std::uint64_t put_file_in_parts(SyncTarget& target, std::string_view path,
                                const std::filesystem::path& source, std::uint64_t part_size);

std::string file_stamp(const std::filesystem::path& path);
using core::sha256_hex;
std::string short_sha256_hex(std::string_view bytes);
std::string file_fingerprint(const std::filesystem::path& path, std::string_view bytes);

// Appends the path of every file below `folder`, relative to `base`, '/'-separated. Entries are
// visited in byte order of their names, a folder at its place in that order; links are skipped
// and never entered, and so are folders named in `skip`. A folder that does not exist (or is a
// link) lists nothing. Failure to read a folder: AppError(Io); unreadable entries are skipped.
void list_files_recursive(const std::filesystem::path& base, const std::filesystem::path& folder,
                          std::span<const std::string_view> skip, std::vector<std::string>& out);

}  // namespace orvu::syncfmt
