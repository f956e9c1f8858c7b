/*
 * Opens, creates, reads and removes entries below a folder through directory descriptors, one name
 * at a time, without following a symbolic link at any name below the starting root. split_relative
 * checks a relative path and cuts it into segments. open_below opens or creates the root and
 * descends through those segments using open_folder_at or make_folder_at. Those helpers report
 * failures through errno, with ELOOP for a link and ENOTDIR for anything else that is not a
 * folder. open_regular_at guards the readers of regular files, and remove_tree_at deletes a name
 * and everything below it, depth first.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace orvu::core {

namespace {

[[noreturn]] void fail(int err) {
  throw AppError::io_errno(err);
}

// After these codes, open_below answers "no folder there" with nullopt rather than throwing.
bool is_not_a_folder(int err) {
  // A link (ELOOP), a file (ENOTDIR) or nothing there.
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

// Recursion goes as deep as the tree. Each child descriptor closes at the end of its branch, so
// open descriptors grow with depth only. A folder that vanished since the listing is skipped. One
// that became a link fails with ELOOP from open_folder_at.
void remove_contents(int dir_fd) {
  for (const DirEntry& item : read_entries(dir_fd)) {
    if (item.kind == EntryKind::Folder) {
      Fd child = open_folder_at(dir_fd, item.name);
      if (!child) {
        if (errno == ENOENT) continue;
        fail(errno);
      }
      remove_contents(child.get());
      // ENOENT is tolerated: another remover took it first.
      if (::unlinkat(dir_fd, item.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
    } else {
      unlink_if_present(dir_fd, item.name);
    }
  }
}

}  // namespace

// Leading, trailing or doubled slashes make an empty segment and are refused. "." and ".." could
// leave the root, and a NUL would cut the C string. For example, "a/b" gives {"a", "b"}, while "",
// "/a", "a/" and "a//b" give nullopt.
std::optional<std::vector<std::string>> split_relative(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    out.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Fd open_folder_at(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOTDIR) {
    // O_DIRECTORY wins over O_NOFOLLOW: a link reads as ENOTDIR, told apart here.
    struct stat st {};
    // If fstatat fails too, ENOTDIR is reported.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  }
  return fd;
}

// Creation is tried only after ENOENT. ELOOP and ENOTDIR come back untouched so the caller
// decides. EEXIST means another process created the name in between, and the reopen still refuses
// a link.
Fd make_folder_at(int dir_fd, const std::string& name) {
  Fd fd = open_folder_at(dir_fd, name);
  if (fd || errno != ENOENT) return fd;
  // Returns an empty Fd with mkdirat's errno. The mode 0777 is reduced by the umask.
  if (::mkdirat(dir_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
  return open_folder_at(dir_fd, name);
}

// Only the segments are opened without following links. The root is opened, and in creating modes
// made, by plain path. Returns nullopt when the root or a segment is missing or not a folder, and
// throws on other errors. For example, with Walk::Existing and segments {"a", "b"} where "a" is a
// link, the result is nullopt.
std::optional<Fd> open_below(const std::filesystem::path& root,
                             std::span<const std::string> segments, Walk walk) {
  if (walk != Walk::Existing) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) throw AppError::io(ec);
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno);
  }
  for (const std::string& segment : segments) {
    Fd next = walk == Walk::Existing ? open_folder_at(dir.get(), segment)
                                     : make_folder_at(dir.get(), segment);
    // Only CreateReplacingLinks swaps a link for a real folder. A file in the way throws here
    // instead of giving nullopt as in the other modes.
    if (!next && walk == Walk::CreateReplacingLinks && (errno == ELOOP || errno == ENOTDIR)) {
      if (errno != ELOOP) fail(ENOTDIR);
      // A planted link: removed as a link, never followed.
      if (::unlinkat(dir.get(), segment.c_str(), 0) != 0) fail(errno);
      next = make_folder_at(dir.get(), segment);
      if (!next) fail(errno);
    }
    if (!next) {
      if (is_not_a_folder(errno)) return std::nullopt;
      fail(errno);
    }
    // Move-assignment closes the parent, so at most two descriptors are open during the walk.
    dir = std::move(next);
  }
  return dir;
}

Fd open_regular_at(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  // fstat checks the object actually opened, not the name again. Any non-regular file yields an
  // empty Fd with errno ENXIO.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd = Fd();
    errno = ENXIO;
  }
  // O_NONBLOCK stays: it only kept a FIFO from blocking the open, and regular files ignore it.
  return fd;
}

// A read failure raised as AppError reads like a missing file: nullopt.
std::optional<std::string> read_regular_at(int dir_fd, const std::string& name) {
  const Fd fd = open_regular_at(dir_fd, name);
  if (!fd) return std::nullopt;
  try {
    return read_all(fd.get());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool holds_bytes_at(int dir_fd, const std::string& name, std::string_view bytes) {
  const Fd fd = open_regular_at(dir_fd, name);
  if (!fd) return false;
  struct stat st {};
  // A size mismatch answers false without reading.
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  // One byte more than expected is asked for, so a file that grew meanwhile does not match.
  std::string held(bytes.size() + 1, '\0');
  size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
    // EINTR retries the read; any other error or end of file leaves got as it is.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == bytes.size() && std::string_view(held.data(), got) == bytes;
}

void unlink_if_present(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
}

// Returns false only when nothing is there. A link, even to a folder, is removed as a link and its
// target is untouched.
bool remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    unlink_if_present(dir_fd, name);
    return true;
  }
  {
    const Fd dir = open_folder_at(dir_fd, name);
    if (!dir) fail(errno);
    remove_contents(dir.get());
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
  return true;
}

}  // namespace orvu::core
