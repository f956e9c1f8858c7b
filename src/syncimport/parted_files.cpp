/*
 * Reads and writes logical files of a sync source, each stored either whole or as numbered parts
 * with an index. logical_file_paths folds the names of indexes and parts in a listing into the
 * paths of their files. join_parts_to_file, check_parted_file and read_parted_file each try the
 * index first. Without one they use the whole file; with a usable index they use parts 0 to n-1 in
 * order, and index_parts reads that count. join_parts_to_file writes through a ReplacingFile and
 * commits it only after every copy has finished.
 */
#include "syncimport/parted_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "syncfmt/layout.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/source.hpp"

namespace orvu::syncimport {

namespace {

using syncfmt::PART_MARK;
using syncfmt::PARTS_INDEX_SUFFIX;

// The number of parts an index names; none for an index without a usable "parts".
std::optional<std::uint64_t> index_parts(std::string_view bytes) {
  nlohmann::json index = parse_strict_bounded(bytes);
  const nlohmann::json* parts = member(index, "parts");
  if (parts == nullptr) return std::nullopt;
  // "parts": 3 gives 3; a negative number, a fraction such as 2.5, a string or a missing member
  // gives none.
  if (parts->is_number_unsigned()) return parts->get<std::uint64_t>();
  if (parts->is_number_integer() && parts->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(parts->get<std::int64_t>());
  return std::nullopt;
}

// Copies in 8192-byte reads until end of file, retrying a read cut short by a signal, and returns
// the number of bytes copied.
std::uint64_t copy_fd(int from, core::ReplacingFile& to) {
  char buffer[8192];
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    if (n == 0) return total;
    to.write(std::string_view(buffer, static_cast<size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t copy_from_source(const Source& source, std::string_view relative,
                               core::ReplacingFile& to) {
  // The Fd owner closes the source descriptor whether the copy returns or throws.
  core::Fd from(source.open_regular(relative));
  return copy_fd(from.get(), to);
}

}  // namespace

std::vector<std::string> logical_file_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    std::string logical = path;
    // The size test keeps a name that is only the suffix from becoming an empty path;
    // "a.txt.parts.json" becomes "a.txt".
    if (path.size() > PARTS_INDEX_SUFFIX.size() && path.ends_with(PARTS_INDEX_SUFFIX)) {
      logical = path.substr(0, path.size() - PARTS_INDEX_SUFFIX.size());
    } else if (size_t mark = path.rfind(PART_MARK); mark != std::string::npos) {
      std::string_view digits = std::string_view(path).substr(mark + PART_MARK.size());
      bool three_digits = digits.size() == 3;
      for (char c : digits) three_digits = three_digits && c >= '0' && c <= '9';
      if (three_digits) logical = path.substr(0, mark);
    }
    // An index and all of its parts yield one entry, in the position where the first of them was
    // listed.
    if (seen.insert(logical).second) out.push_back(std::move(logical));
  }
  return out;
}

std::uint64_t join_parts_to_file(const Source& source, std::string_view relative,
                                 const std::filesystem::path& dest_root,
                                 const std::vector<std::string>& dest_segments) {
  // back() below needs at least one segment, the file's name.
  if (dest_segments.empty()) throw AppError::io("Empty destination path");
  std::vector<std::string> folders(dest_segments.begin(), dest_segments.end() - 1);
  const std::string& name = dest_segments.back();
  auto folder = core::open_below(dest_root, folders, core::Walk::Create);
  if (!folder)
    throw AppError::io(
        fmt::format("Cannot write below {}: a link or a file is in the way", dest_root.string()));
  // A torn copy never stays behind for the next reader to mistake: the old file or the whole
  // new one.
  core::ReplacingFile out(folder->get(), name, 0644);
  std::uint64_t written = 0;
  auto index = source.try_read(syncfmt::parts_index_path(relative));
  // No readable index: the logical file is copied whole.
  if (!index) {
    written = copy_from_source(source, relative, out);
  } else if (auto parts = index_parts(*index); parts && *parts > 0) {
    for (std::uint64_t n = 0; n < *parts; ++n)
      written += copy_from_source(source, syncfmt::part_path(relative, n), out);
  }
  // Any exception thrown before this line skips the commit, so the destination keeps its old
  // contents.
  out.commit();
  return written;
}

void check_parted_file(const Source& source, std::string_view relative) {
  auto index = source.try_read(syncfmt::parts_index_path(relative));
  // Opening and at once closing each file throws the error a later read would meet, without
  // reading any bytes.
  auto open = [&](std::string_view path) { const core::Fd fd(source.open_regular(path)); };
  if (!index) {
    open(relative);
    return;
  }
  // An index with no usable count checks no parts, which matches join_parts_to_file writing an
  // empty file for it.
  if (auto parts = index_parts(*index))
    for (std::uint64_t n = 0; n < *parts; ++n) open(syncfmt::part_path(relative, n));
}

std::string read_parted_file(const Source& source, std::string_view relative) {
  auto index = source.try_read(syncfmt::parts_index_path(relative));
  if (!index) return source.read(relative);
  auto parts = index_parts(*index);
  std::string out;
  // The same case returns an empty string.
  if (!parts) return out;
  for (std::uint64_t n = 0; n < *parts; ++n) out += source.read(syncfmt::part_path(relative, n));
  return out;
}

}  // namespace orvu::syncimport
