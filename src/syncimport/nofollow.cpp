/*
 * Opens folders and regular files below a root one path segment at a time, passing O_NOFOLLOW to
 * every openat below the root so that a symbolic link there fails the open instead of being
 * followed. split_relative turns a relative text path into segments. open_folder walks those
 * segments from a descriptor on the root, and can make missing folders on the way. open_regular_at
 * then opens a file inside the folder it returns. UniqueFd owns each descriptor and closes it when
 * it is replaced or destroyed, so each step's folder is closed as soon as the next one takes its
 * place.
 */
#include "syncimport/internal/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace orvu::syncimport::internal {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its closed number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_plain_segment(std::string_view segment) {
  // True only for a name of one entry: "a.txt" passes; "", ".", "..", "a/b" and any text holding a
  // NUL byte fail.
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('/') == std::string_view::npos &&
         segment.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::string>> split_relative(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Each segment between slashes is tested, so "", "/a", "a/", "a//b", "./a" and "a/../b" all
    // give none; "docs/a.txt" gives {"docs", "a.txt"}.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    out.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<UniqueFd> open_folder(const std::filesystem::path& root,
                                    const std::vector<std::string>& segments, bool create) {
  if (create) {
    std::error_code ec;
    // Only the segments are walked without links; the root itself is made and opened by its full
    // path.
    std::filesystem::create_directories(root, ec);
    if (ec) throw AppError::io(ec);
  }
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    // A missing root, or a file standing where the root should be, answers none rather than an
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw AppError::io_errno(errno);
  }
  for (const std::string& segment : segments) {
    int fd =
        ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted when the folder appears between the failed open and mkdirat; the reopen
      // below still carries O_NOFOLLOW, so a link made there in the meantime is refused.
      if (::mkdirat(current.get(), segment.c_str(), 0755) != 0 && errno != EEXIST)
        throw AppError::io_errno(errno);
      fd =
          ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // A link (ELOOP), a file (ENOTDIR) or nothing there: not a folder of this tree.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
      throw AppError::io_errno(errno);
    }
    // The move-assignment closes the parent folder's descriptor.
    current = UniqueFd(fd);
  }
  // With no segments this is the root's own descriptor.
  return current;
}

int open_regular_at(int dir_fd, const std::string& name) {
  // O_NOFOLLOW refuses a link in the final name, and O_NONBLOCK keeps a FIFO from blocking this
  // open.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // The descriptor is closed first; ENXIO then tells the caller that something other than a
    // regular file is there.
    errno = ENXIO;
    return -1;
  }
  // O_NONBLOCK stays: it only kept a FIFO from blocking the open, and regular files ignore it.
  return fd;
}

}  // namespace orvu::syncimport::internal
