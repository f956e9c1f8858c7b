#include "syncimport/source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "syncimport/texts.hpp"

namespace orvu::syncimport {

namespace {

// A hostile tree could nest folders until descriptors run out; real trees are far shallower.
constexpr int MAX_FOLDER_DEPTH = 64;

AppError not_a_file(std::string_view relative) {
  return AppError::io(std::string(SOURCE_NOT_A_FILE) + std::string(relative));
}

void list_into(int dir_fd, const std::string& prefix, int depth, std::vector<std::string>& out) {
  if (depth > MAX_FOLDER_DEPTH) throw AppError::io(std::string(SOURCE_TOO_DEEP) + prefix);
  std::vector<std::string> names;
  for (core::DirEntry& entry : core::read_entries(dir_fd)) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string relative = prefix + "/" + name;
    if (S_ISREG(st.st_mode)) {
      out.push_back(relative);
    } else if (S_ISDIR(st.st_mode)) {
      core::Fd sub = core::open_folder_at(dir_fd, name);
      if (!sub) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        throw AppError::io_errno(errno);
      }
      list_into(sub.get(), relative, depth + 1, out);
    }
  }
}

}  // namespace

Source::Source(std::filesystem::path root) : root_(std::move(root)) {}

int Source::open_regular(std::string_view relative) const {
  auto segments = core::split_relative(relative);
  if (!segments) throw not_a_file(relative);
  std::string name = std::move(segments->back());
  segments->pop_back();
  auto folder = core::open_below(root_, *segments);
  if (!folder) throw not_a_file(relative);
  core::Fd fd = core::open_regular_at(folder->get(), name);
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR)
      throw not_a_file(relative);
    throw AppError::io_errno(errno);
  }
  return fd.release();
}

static std::string read_all(int raw_fd) {
  const core::Fd fd(raw_fd);
  return core::read_all(fd.get());
}

std::string Source::read(std::string_view relative) const {
  return read_all(open_regular(relative));
}

Source::Folder::Folder(const Source& source, std::string_view folder) : source_(source) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  prefix_ = std::string(folder) + "/";
  if (auto segments = core::split_relative(folder))
    if (auto dir = core::open_below(source.root(), *segments)) fd_ = dir->release();
}

Source::Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Source::Folder::read(std::string_view relative) const {
  if (fd_ < 0 || !relative.starts_with(prefix_)) return source_.read(relative);
  const std::string name(relative.substr(prefix_.size()));
  if (!core::is_plain_name(name)) return source_.read(relative);
  const core::Fd fd = core::open_regular_at(fd_, name);
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR)
      throw not_a_file(relative);
    throw AppError::io_errno(errno);
  }
  return core::read_all(fd.get());
}

std::optional<std::string> Source::try_read(std::string_view relative) const {
  try {
    return read(relative);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::vector<std::string> Source::list(std::string_view folder) const {
  std::vector<std::string> out;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  auto segments = core::split_relative(folder);
  if (!segments) return out;
  auto dir = core::open_below(root_, *segments);
  if (!dir) return out;
  list_into(dir->get(), std::string(folder), 0, out);
  return out;
}

}  // namespace orvu::syncimport
