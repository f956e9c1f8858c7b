/*
 * Implements FolderTarget, whose paths are checked by split_target_path and whose files are opened
 * relative to their parent folder's descriptor. Writes skip identical content; copies skip a
 * destination of the same size that is not older. A file may also exist as numbered parts with a
 * parts index. Removal clears every form, and trimming keeps only the form now in use.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "syncfmt/internal/target_path.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {

namespace {

using core::Fd;

constexpr size_t COPY_BUFFER = 1 << 20;

// Compares modification times seconds first, then nanoseconds: a destination at 10 s 500 ns is not
// older than a source at 10 s 400 ns, and equal times count as not older.
bool not_older(const struct stat& dst, const struct stat& src) {
  if (dst.st_mtim.tv_sec != src.st_mtim.tv_sec) return dst.st_mtim.tv_sec > src.st_mtim.tv_sec;
  return dst.st_mtim.tv_nsec >= src.st_mtim.tv_nsec;
}

// Parts "{name}.part-{k:03}" from k up, stopping at the first one missing.
void remove_parts_from(int dir_fd, const std::string& name, std::uint64_t k) {
  // The loop stops at the first missing index, so parts after a gap stay.
  for (;; ++k) {
    const std::string part = part_path(name, k);
    struct stat st {};
    if (::fstatat(dir_fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    core::unlink_if_present(dir_fd, part);
  }
}

// Streams the source into a new file beside the destination, then renames it over. The
// source's mode wins over the old file's: an executable bit set since the last copy travels.
std::uint64_t copy_replacing(int dir_fd, const std::string& name, const std::filesystem::path& src,
                             mode_t mode, core::Durability durability) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw AppError::io_errno(errno);
  core::ReplacingFile out(dir_fd, name, mode, durability);
  out.set_mode(mode);
  std::uint64_t copied = 0;
  std::vector<char> buffer(COPY_BUFFER);
  while (true) {
    // A read interrupted by a signal is retried; data is read in chunks of 1 MiB.
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    if (n == 0) break;
    out.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    copied += static_cast<std::uint64_t>(n);
  }
  out.commit();
  return copied;
}

}  // namespace

bool is_valid_target_path(std::string_view path) {
  try {
    // Any path split_target_path rejects counts as invalid.
    internal::split_target_path(path);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

void FolderTarget::write_file(std::string_view path, std::string_view bytes) {
  const auto segments = internal::split_target_path(path);
  const Fd dir = *internal::open_parent(root_, segments, true);
  const std::string& name = segments.back();
  // Same bytes: nothing is written, so the file's time stays and git sees no change.
  if (core::holds_bytes_at(dir.get(), name, bytes)) return;
  core::replace_file_at(dir.get(), name, bytes, 0666, durability_);
}

void FolderTarget::flush() {
  // With EachFile durability nothing further is synced here.
  if (durability_ == core::Durability::EachFile) return;
  const Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw AppError::io_errno(errno);
  core::sync_filesystem(dir.get());
}

std::uint64_t FolderTarget::copy_file(std::string_view path, const std::filesystem::path& source) {
  const auto segments = internal::split_target_path(path);
  const Fd dir = *internal::open_parent(root_, segments, true);
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) throw AppError::io_errno(errno);
  const std::string& name = segments.back();
  struct stat dst {};
  // A regular destination of the source's size that is not older is kept, and the source's size is
  // reported as copied. The source's stat follows links; the destination's does not.
  if (::fstatat(dir.get(), name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(dst.st_mode) &&
      dst.st_size == src.st_size && not_older(dst, src))
    return static_cast<std::uint64_t>(src.st_size);
  // Only the permission bits of the source mode are kept.
  return copy_replacing(dir.get(), name, source, src.st_mode & 0777, durability_);
}

std::optional<std::string> FolderTarget::read_file(std::string_view path) {
  // Any error, an invalid path included, reads as no file.
  try {
    const auto segments = internal::split_target_path(path);
    auto dir = internal::open_parent(root_, segments, false);
    if (!dir) return std::nullopt;
    return core::read_regular_at(dir->get(), segments.back());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

void FolderTarget::remove_file(std::string_view path) {
  const auto segments = internal::split_target_path(path);
  // Nothing of this tree lies behind a missing folder or a link.
  auto dir = internal::open_parent(root_, segments, false);
  if (!dir) return;
  const std::string& name = segments.back();
  core::unlink_if_present(dir->get(), name);
  // The whole file, its parts index and the parts from 0 up are all removed.
  core::unlink_if_present(dir->get(), parts_index_path(name));
  remove_parts_from(dir->get(), name, 0);
}

void FolderTarget::trim_parts(std::string_view path, std::optional<std::uint64_t> part_count) {
  const auto segments = internal::split_target_path(path);
  auto dir = internal::open_parent(root_, segments, false);
  if (!dir) return;
  const std::string& name = segments.back();
  // A count means the file is now that many parts, so the whole file and parts from that index up
  // go; a count of 3 keeps parts 0 to 2. No count means it is whole again, so the index and all
  // parts go.
  if (part_count) {
    core::unlink_if_present(dir->get(), name);
    remove_parts_from(dir->get(), name, *part_count);
  } else {
    core::unlink_if_present(dir->get(), parts_index_path(name));
    remove_parts_from(dir->get(), name, 0);
  }
}

}  // namespace orvu::syncfmt
