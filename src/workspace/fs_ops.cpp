#include "workspace/internal/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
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

}  // namespace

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

namespace {

// Writes into what is already there (a FIFO, a device): such a file cannot be replaced by a
// rename. O_NONBLOCK: a FIFO without a reader fails at once instead of holding the worker forever.
void write_in_place(const fs::path& p, std::string_view bytes, bool no_follow) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  core::Fd fd(::open(p.c_str(), flags, 0666));
  if (!fd) throw AppError::io_errno(errno);
  core::write_all(fd.get(), bytes);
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

  core::replace_file(target, bytes);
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
  // Removed below its parent, so that nothing is ever entered through a link.
  const fs::path folder = p.filename().empty() ? p.parent_path() : p;
  const fs::path parent_path = folder.parent_path().empty() ? "." : folder.parent_path();
  const core::Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) throw AppError::io_errno(errno);
  if (!core::remove_tree_at(parent.get(), folder.filename().string()))
    throw AppError::io_errno(ENOENT);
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
