/*
 * Stores a file on a sync target either whole or as fixed-size pieces plus a small JSON index, and
 * lists the files of a local tree. put_file_in_parts reads the source once, hands each piece to
 * SyncTarget::write_file, then writes the index and calls trim_parts with the piece count.
 * fill_piece does the bounded reads for each piece. list_files_recursive opens the top folder and
 * list_dir recurses, collecting paths relative to the base in sorted name order. file_stamp and
 * short_sha256_hex supply the two halves of a file fingerprint.
 */
#include "syncfmt/parts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "syncfmt/internal/target_path.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {

namespace {

// Caps each read call at 1 MiB, whatever the part size.
constexpr size_t READ_BUFFER = 1 << 20;

// Fills piece with up to `want` bytes; fewer only at the end of the file.
void fill_piece(int fd, std::string& piece, std::uint64_t want) {
  // The string is grown before each read and cut back to what arrived, so it never keeps unread
  // space. For example, want = 3 MiB takes at least three reads of up to 1 MiB.
  piece.clear();
  while (piece.size() < want) {
    const size_t old = piece.size();
    const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(READ_BUFFER, want - old));
    piece.resize(old + chunk);
    const ssize_t n = ::read(fd, piece.data() + old, chunk);
    if (n < 0) {
      // Drops the space reserved for the failed read, so only bytes actually read remain.
      piece.resize(old);
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    piece.resize(old + static_cast<size_t>(n));
    if (n == 0) return;
  }
}

void list_dir(int dir_fd, const std::string& prefix, std::span<const std::string_view> skip,
              std::vector<std::string>& out) {
  std::vector<std::string> names;
  {
    // The stream lives only in this block, so it is closed before the loop below recurses into
    // subfolders.
    const core::DirStream dir = core::open_dir_stream(dir_fd);
    while (const dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  // std::string compares as unsigned bytes, which gives the byte order of names.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    // Entries that vanished or cannot be stat'ed are skipped. Because links are not followed, a
    // link is neither a directory nor a regular file and is passed over.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The skip names are matched at every depth, not only at the top.
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat.
      core::Fd child(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) throw AppError::io_errno(errno);
      list_dir(child.get(), prefix + name + "/", skip, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(prefix + name);
    }
  }
}

}  // namespace

std::string write_parts_index(const PartsIndex& index) {
  // The index is built by hand in compact form, for example {"parts":3,"size":25165824}.
  return "{\"parts\":" + std::to_string(index.parts) + ",\"size\":" + std::to_string(index.size) +
         "}";
}

PartsIndex read_parts_index(std::string_view bytes) {
  return read_sync_record<PartsIndex>(bytes);
}

std::uint64_t put_file_in_parts(SyncTarget& target, std::string_view path,
                                const std::filesystem::path& source, std::uint64_t part_size) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw AppError::io_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file exactly part_size long is stored whole. With part_size 4, a 4-byte file is copied as
  // is, and a 5-byte file becomes pieces of 4 and 1.
  if (size <= part_size) {
    target.copy_file(path, source);
    // Pieces of an earlier, larger version would leave the path in both forms.
    target.trim_parts(path, std::nullopt);
    return size;
  }
  core::Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw AppError::io_errno(errno);
  std::string piece;
  std::uint64_t remaining = size;
  std::uint64_t n = 0;
  while (remaining > 0) {
    // Each request is for at most the remaining size from stat, so bytes added after stat are not
    // stored.
    fill_piece(fd.get(), piece, std::min(part_size, remaining));
    // When the source shrank, fewer pieces are written, but the index still records the size from
    // stat.
    if (piece.empty()) break;  // the file shrank meanwhile
    target.write_file(part_path(path, n), piece);
    ++n;
    remaining -= piece.size();
  }
  // Frees the piece's memory before the index is written.
  piece = std::string();
  // The index is written only after every piece, so it never names a piece not yet stored.
  target.write_file(parts_index_path(path), write_parts_index({n, size}));
  target.trim_parts(path, n);
  return size;
}

std::string file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links. A missing file or a time before 1970 gives an empty stamp.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return {};
  // Whole milliseconds, truncated. For example, tv_sec 12 and tv_nsec 345678901 give "12345".
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return std::to_string(ms);
}

std::string short_sha256_hex(std::string_view bytes) {
  core::Sha256 sha;
  sha.update(bytes);
  return sha.hex(12);
}

std::string file_fingerprint(const std::filesystem::path& path, std::string_view bytes) {
  // An empty stamp still yields "|" followed by the hash.
  return file_stamp(path) + "|" + short_sha256_hex(bytes);
}

void list_files_recursive(const std::filesystem::path& base, const std::filesystem::path& folder,
                          std::span<const std::string_view> skip, std::vector<std::string>& out) {
  core::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // A missing folder, a non-directory or a link lists nothing, and other errors throw.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
    throw AppError::io_errno(err);
  }
  // For example, base /w with folder /w/docs gives prefix "docs/", and folder equal to base gives
  // "." and so an empty prefix.
  std::string prefix = folder.lexically_relative(base).generic_string();
  if (prefix == "." || prefix.empty())
    prefix.clear();
  else
    prefix += '/';
  list_dir(dir.get(), prefix, skip, out);
}

}  // namespace orvu::syncfmt
