/*
 * Writes a file's new contents under a hidden temporary name in the target's folder, then renames
 * or hard-links it onto the target name, so the target is never seen half-written. ReplacingFile
 * creates the temporary in its constructor and the caller writes to it. commit or commit_new then
 * calls finish_data, which restores the old file's permission bits, optionally syncs and closes
 * the file, before the name change. The destructor unlinks the temporary name whenever temp_ is
 * still set, so an exception at any step leaves the target as it was. commit_file does the same
 * for a file already written elsewhere, given by path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace orvu::core {

namespace {

// For example, "a.txt" in process 42 on the counter's first use gives ".a.txt.orvu-tmp-42-0". The
// process id keeps processes apart and the atomic counter keeps threads and repeated calls apart.
std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.orvu-tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

Fd open_parent_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  // An empty parent means a bare file name, so the current directory is used. Later *at calls
  // resolve against this descriptor rather than re-reading the path.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw AppError::io_errno(errno);
  return dir;
}

void sync_data(int fd) {
  // A FIFO or terminal cannot be synced and has nothing to lose.
  if (::fdatasync(fd) != 0 && errno != EINVAL) throw AppError::io_errno(errno);
}

}  // namespace

// Flushes all pending writes of the filesystem that holds fd, one call covering many files.
void sync_filesystem(int fd) {
  if (::syncfs(fd) != 0) throw AppError::io_errno(errno);
}

// dir_fd stays the caller's; owned_dir_ is left empty and nothing here closes it.
ReplacingFile::ReplacingFile(int dir_fd, std::string name, mode_t new_mode, Durability durability)
    : dir_fd_(dir_fd), name_(std::move(name)), durability_(durability) {
  open_temp(new_mode);
}

// dir_fd_ reads owned_dir_, which works because members initialise in declaration order and
// owned_dir_ comes first.
ReplacingFile::ReplacingFile(const std::filesystem::path& target, mode_t new_mode)
    : owned_dir_(open_parent_of(target)),
      dir_fd_(owned_dir_.get()),
      name_(target.filename().string()) {
  // For example, "out/" has an empty filename() and names no file, so it is refused.
  if (name_.empty() || name_ == "." || name_ == "..") throw AppError::io_errno(EISDIR);
  open_temp(new_mode);
}

void ReplacingFile::open_temp(mode_t new_mode) {
  struct stat old {};
  // Old permission bits, including the setuid, setgid and sticky bits, are kept only for a regular
  // file found without following a link. Otherwise new_mode applies as reduced by the umask.
  if (::fstatat(dir_fd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    kept_mode_ = old.st_mode & 07777;
  temp_ = temp_name(name_);
  // O_EXCL with O_NOFOLLOW fails on any existing name, a link included, instead of writing through
  // it.
  file_ = Fd(::openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      new_mode));
  if (!file_) throw AppError::io_errno(errno);
}

ReplacingFile::~ReplacingFile() {
  // The unlink result is ignored because a destructor has nothing to report to.
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

void ReplacingFile::finish_data() {
  // fchmod is needed because the mode given to openat was reduced by the umask.
  if (kept_mode_ && ::fchmod(file_.get(), *kept_mode_) != 0) throw AppError::io_errno(errno);
  if (durability_ == Durability::EachFile) sync_data(file_.get());
  file_.close_checked();
}

void ReplacingFile::commit() {
  finish_data();
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0)
    throw AppError::io_errno(errno);
  // Clearing temp_ stops the destructor from unlinking the name, which is now the target.
  temp_.clear();
}

// temp_ stays set here. After a successful link the destructor removes the temporary name, leaving
// the target as the file's only name.
void ReplacingFile::commit_new() {
  finish_data();
  // A hard link fails when the name is taken; the destructor then removes the temporary name.
  if (::linkat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str(), 0) != 0)
    throw AppError::io_errno(errno);
}

void replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t new_mode) {
  ReplacingFile file(target, new_mode);
  file.write(bytes);
  file.commit();
}

void replace_file_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t new_mode,
                     Durability durability) {
  ReplacingFile file(dir_fd, name, new_mode, durability);
  file.write(bytes);
  file.commit();
}

// The inner block closes fd before the rename. lstat does not count a link at the target as a file
// to copy modes from. The data is always synced here.
void commit_file(const std::filesystem::path& written, const std::filesystem::path& target) {
  {
    Fd fd(::open(written.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw AppError::io_errno(errno);
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd.get(), old.st_mode & 07777) != 0)
      throw AppError::io_errno(errno);
    sync_data(fd.get());
  }
  // rename fails with EXDEV unless both paths are on one filesystem.
  if (::rename(written.c_str(), target.c_str()) != 0) throw AppError::io_errno(errno);
}

}  // namespace orvu::core
