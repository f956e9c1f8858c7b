#include "workspace/internal/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace orvu::workspace::fsops {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int MAX_LINKS = 40;

std::optional<fs::path> locate_at(const fs::path& p, int links) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return fsops::canonical(p);
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (++links > MAX_LINKS) throw AppError::io_errno(ELOOP);
    std::string dest(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), dest.data(), dest.size());
    if (n < 0) throw AppError::io_errno(errno);
    dest.resize(static_cast<size_t>(n));
    fs::path next = fs::path(dest).is_absolute() ? fs::path(dest) : p.parent_path() / dest;
    return locate_at(next, links);
  }
  fs::path name = p.filename();
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p || name == "..") return std::nullopt;
  auto base = locate_at(parent, links);
  if (!base) return std::nullopt;
  if (name.empty() || name == ".") return base;
  return *base / name;
}

void remove_contents(int dir_fd) {
  for (const auto& item : read_entries(dir_fd)) {
    if (item.kind == Kind::Folder) {
      Fd child(
          ::openat(dir_fd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;
        throw AppError::io_errno(errno);
      }
      remove_contents(child.get());
      if (::unlinkat(dir_fd, item.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw AppError::io_errno(errno);
    } else if (::unlinkat(dir_fd, item.name.c_str(), 0) != 0 && errno != ENOENT) {
      throw AppError::io_errno(errno);
    }
  }
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close_checked() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw AppError::io_errno(errno);
}

std::vector<DirEntry> read_entries(int dir_fd) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw AppError::io_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup_fd), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    throw AppError::io_errno(err);
  }
  // A duplicate shares its offset: start from the top whoever read the folder before.
  ::rewinddir(dir.get());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) throw AppError::io_errno(errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        throw AppError::io_errno(errno);
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    Kind kind = type == DT_DIR ? Kind::Folder : type == DT_REG ? Kind::File : Kind::Other;
    entries.push_back({std::string(name), kind});
  }
  return entries;
}

std::optional<struct stat> stat_follow(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_entry(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

fs::path canonical(const fs::path& p) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), std::free);
  if (!resolved) throw AppError::io_errno(errno);
  return fs::path(resolved.get());
}

std::optional<fs::path> locate(const fs::path& p) {
  return locate_at(p, 0);
}

bool is_within(const fs::path& p, const fs::path& base) {
  auto it = p.begin();
  for (const auto& part : base) {
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

std::string relative_to(const fs::path& full, const fs::path& root) {
  auto it = full.begin();
  for (const auto& part : root) {
    if (part.empty() || part == ".") continue;
    while (it != full.end() && (it->empty() || *it == ".")) ++it;
    if (it == full.end() || *it != part) return core::utf8_lossy(full.native());
    ++it;
  }
  std::string out;
  for (; it != full.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (!out.empty()) out += '/';
    out += it->native();
  }
  return core::utf8_lossy(out);
}

bool has_control_char(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20) return true;
  return false;
}

std::string read_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw AppError::io_errno(errno);
  struct stat st;
  std::string out;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

void write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Writes into what is already there (a FIFO, a device): such a file cannot be replaced by a
// rename. O_NONBLOCK: a FIFO without a reader fails at once instead of holding the worker forever.
void write_in_place(const fs::path& p, std::string_view bytes, bool no_follow) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  Fd fd(::open(p.c_str(), flags, 0666));
  if (fd.get() < 0) throw AppError::io_errno(errno);
  write_all(fd.get(), bytes);
  fd.close_checked();
}

}  // namespace

void write_file(const fs::path& p, std::string_view bytes, bool no_follow) {
  struct stat st {};
  fs::path target = p;
  bool exists = ::lstat(p.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    if (no_follow) throw AppError::io_errno(ELOOP);
    // Written through the link, as opening it would: the file it leads to is replaced.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      std::free(resolved);
      exists = ::stat(target.c_str(), &st) == 0;
    } else {
      return write_in_place(p, bytes, no_follow);  // a dangling link: create where it leads
    }
  }
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, bytes, no_follow);

  // A reader (or a crash) sees the old bytes or the new, never a torn or empty file: the new
  // text goes into a private file beside the old one, which a rename then replaces.
  fs::path temp = target;
  static std::atomic<std::uint64_t> next_temp{0};
  temp.replace_filename("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                        std::to_string(next_temp++) + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) throw AppError::io_errno(errno);
  try {
    if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) throw AppError::io_errno(errno);
    write_all(fd.get(), bytes);
    if (::fdatasync(fd.get()) != 0) throw AppError::io_errno(errno);
    fd.close_checked();
    if (::rename(temp.c_str(), target.c_str()) != 0) throw AppError::io_errno(errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void make_dirs(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw AppError::io_errno(EEXIST);
  }
  if (errno != ENOENT) throw AppError::io_errno(errno);
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) make_dirs(parent);
  if (p.filename().empty() || p.filename() == ".") return;
  if (::mkdir(p.c_str(), 0777) == 0) return;
  int err = errno;
  // Another call may have made it a moment earlier.
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw AppError::io_errno(err);
}

void remove_tree(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) throw AppError::io_errno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) throw AppError::io_errno(errno);
    return;
  }
  {
    Fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) throw AppError::io_errno(errno);
    remove_contents(dir.get());
  }
  if (::rmdir(p.c_str()) != 0) throw AppError::io_errno(errno);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) throw AppError::io_errno(err);
  // A file system without the flag: the caller's check for `to` is the best left.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw AppError::io_errno(errno);
  return true;
}

}  // namespace orvu::workspace::fsops
