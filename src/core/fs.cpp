/*
 * Implements the POSIX helpers declared beside it. These are the owning Fd, directory listing
 * through a duplicated descriptor, read and write loops that retry EINTR and short transfers,
 * whole-file reads, and a component-wise path prefix test. Failures become AppError::io_errno with
 * the errno of the failing call.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace orvu::core {

namespace {

// Keeps errno: callers read it after a failed open while other descriptors go out of scope.
void close_quietly(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The descriptor currently held is closed before the other one is taken, so nothing leaks on
    // reassignment.
    close_quietly(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  close_quietly(fd_);
}

void Fd::close_checked() {
  // The Fd is emptied before close, so it holds nothing even if this throws, and the destructor
  // will not close the number again.
  const int fd = std::exchange(fd_, -1);
  // NOTE: after EINTR the descriptor is gone on Linux; retrying could close another one.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw AppError::io_errno(errno);
}

void DirCloser::operator()(DIR* dir) const {
  ::closedir(dir);
}

DirStream open_dir_stream(int dir_fd) {
  // A duplicate is made so that closedir closes only the copy, leaving the caller's dir_fd open.
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw AppError::io_errno(errno);
  DirStream dir(::fdopendir(dup_fd));
  if (!dir) {
    const int err = errno;
    ::close(dup_fd);
    throw AppError::io_errno(err);
  }
  // A duplicate shares its offset: start from the top whoever read the folder before.
  ::rewinddir(dir.get());
  return dir;
}

std::vector<DirEntry> read_entries(int dir_fd) {
  DirStream dir = open_dir_stream(dir_fd);
  std::vector<DirEntry> entries;
  for (;;) {
    // errno is cleared first, because readdir returns null both at the end and on an error, and
    // only errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) throw AppError::io_errno(errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems report no type. fstatat without following links settles it, and an entry
    // removed meanwhile is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        throw AppError::io_errno(errno);
      }
      // Anything that is neither a folder nor a regular file gets the link type, which maps to
      // EntryKind::Other below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const EntryKind kind = type == DT_DIR   ? EntryKind::Folder
                           : type == DT_REG ? EntryKind::File
                                            : EntryKind::Other;
    entries.push_back({std::string(name), kind});
  }
  return entries;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    // A short write advances only past the bytes taken, and the loop writes the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  struct stat st {};
  // The size is only a reservation hint; the loop reads until read returns 0 either way.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw AppError::io_errno(errno);
  struct stat st {};
  // A folder is reported as EISDIR before any read is attempted.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw AppError::io_errno(EISDIR);
  return read_all(fd.get());
}

std::optional<std::string> read_file_if(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool is_within(const std::filesystem::path& p, const std::filesystem::path& base) {
  // Paths are compared by whole components, so "/a/bc" is not within "/a/b", while an empty base
  // contains every path.
  auto it = p.begin();
  for (const auto& part : base) {
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace orvu::core
