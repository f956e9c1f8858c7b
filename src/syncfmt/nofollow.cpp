/*
 * Opens, creates and rewrites files below a root directory one path segment at a time, through
 * directory descriptors. Every segment after the root is opened with O_NOFOLLOW, so a symbolic
 * link inside the tree is never followed. split_target_path checks a '/'-separated path and splits
 * it into segments. open_parent walks every segment but the last to a descriptor of the parent
 * directory, and the file functions then act on the last segment relative to that descriptor. Fd
 * owns one descriptor and closes it when destroyed or overwritten by a move. replace_file writes a
 * temporary sibling and renames it over the target name.
 */
#include "syncfmt/internal/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/error.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt::internal {

namespace {

[[noreturn]] void fail(int err) {
  throw AppError::io_errno(err);
}

// O_NOFOLLOW makes the open fail with ELOOP or ENOTDIR when the name is a link, instead of opening
// what the link points to.
int open_dir_at(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The leading dot hides the file, and the process id plus a per-process atomic counter keep
// concurrent writers apart. For example, name "a.txt" in process 412 with counter 0 gives
// ".a.txt.orvu-tmp-412-0".
std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.orvu-tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

// Short writes resume with the rest of the bytes, and EINTR retries the same write. Any other
// error throws, and by then part of the data may already be written.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// The own descriptor is closed before taking o's, and o is left at -1 so its destructor closes
// nothing. The self-check keeps a self-move from closing the descriptor it would then keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Splits on '/' and refuses the whole path on an empty, ".", ".." segment, or on a segment holding
// a backslash or NUL. For example, "a/b.txt" gives {"a","b.txt"}, while "/a", "a//b", "a/" and ""
// are all refused, so a returned list is never empty.
std::vector<std::string> split_target_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != seg.npos ||
        seg.find('\0') != seg.npos)
      throw AppError::io(fmt::format(texts::REFUSED_PATH, path));
    out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// With create false, any missing or unopenable piece yields none. With create true, missing
// directories are made, links standing in their place are removed, and other failures throw.
std::optional<Fd> open_parent(const std::filesystem::path& root,
                              const std::vector<std::string>& segments, bool create) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // When create is false, every failure returns none. When create is true, only ENOENT leads on
    // to creating the root, and any other errno throws.
    if (errno != ENOENT || !create) {
      if (!create) return std::nullopt;
      fail(errno);
    }
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) throw AppError::io(ec);
    dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail(errno);
  }
  // The last segment is the file itself and is left to the caller, so a one-segment path returns
  // the root's descriptor.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& seg = segments[i];
    Fd next(open_dir_at(dir.get(), seg));
    if (!next) {
      // errno is saved before fstatat, unlinkat or mkdirat can overwrite it.
      const int err = errno;
      if (!create) return std::nullopt;
      // These two errors mean the name exists but could not be opened as a directory. fstatat
      // without following tells a link, which is removed, from a regular file or other entry,
      // which is reported as ENOTDIR and left alone.
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(dir.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
        if (!S_ISLNK(st.st_mode)) fail(ENOTDIR);
        // A planted link: removed as a link, never followed.
        if (::unlinkat(dir.get(), seg.c_str(), 0) != 0) fail(errno);
      } else if (err != ENOENT) {
        fail(err);
      }
      // EEXIST is tolerated in case another writer made the directory in between. The reopen goes
      // through O_NOFOLLOW again, so a link put there meanwhile still fails.
      if (::mkdirat(dir.get(), seg.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
      next = Fd(open_dir_at(dir.get(), seg));
      if (!next) fail(errno);
    }
    // The move closes the previous level's descriptor, so at most two levels are open at once.
    dir = std::move(next);
  }
  return dir;
}

void replace_file(int dir_fd, const std::string& name, std::string_view bytes) {
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat old {};
  // Only an existing regular file passes on its permission bits. Otherwise the new file asks for
  // 0666, minus the umask.
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    keep_mode = true;
  }
  const std::string temp = temp_name(name);
  // O_EXCL with O_NOFOLLOW makes creation fail rather than reuse an existing file or link at the
  // temporary name.
  Fd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) fail(errno);
  try {
    // fchmod restores bits that the umask may have removed from the mode given to openat.
    if (keep_mode && ::fchmod(fd.get(), mode) != 0) fail(errno);
    write_all(fd.get(), bytes);
    // close() is where some file systems report a lost write.
    if (::close(fd.release()) != 0) fail(errno);
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) fail(errno);
  } catch (...) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    throw;
  }
}

std::optional<std::string> read_regular(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before fstat rejects it as not regular. A
  // missing name, a link, a non-regular file or a read error all yield none.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    // The buffer is grown by 4096 whenever full, so only a read returning 0 ends the loop, and a
    // file that grew after fstat is read to its end. For a 10-byte file: out is 10 bytes, read
    // gets 10, the buffer grows to 4106, the next read returns 0, and out is cut back to 10.
    if (got == out.size()) out.resize(out.size() + 4096);
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

bool holds_bytes(int dir_fd, const std::string& name, std::string_view bytes) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  // One spare byte exposes a file that grew after fstat. For example, bytes "abc" gives a buffer
  // of 4, and a file now holding 4 bytes yields got 4, which is not 3, so the result is false.
  std::string held(bytes.size() + 1, '\0');
  size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or end of file, stops reading, and the length check below then
    // decides.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == bytes.size() && std::string_view(held.data(), got) == bytes;
}

void unlink_if_present(int dir_fd, const std::string& name) {
  // An absent name counts as removed. unlinkat with flags 0 removes a link itself and fails on a
  // directory.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
}

}  // namespace orvu::syncfmt::internal
