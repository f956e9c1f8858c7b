// Walking a folder tree that outside data (a teammate's commit) may have planted links in. Every
// component is opened relative to its parent with O_NOFOLLOW, so no decision here is ever made
// about where a link points: a link is never entered.
//
// Thread safety: stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu::syncfmt::internal {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The '/'-separated segments of a target path; AppError(Io) for an empty path or one with an
// empty, "." or ".." segment, a '\' or a NUL.
std::vector<std::string> split_target_path(std::string_view path);

// The folder that holds the last segment, opened below root. With create, missing folders are
// made and a link where a folder belongs is replaced by a folder (a regular file in the way is
// an error: nothing of the user's is deleted). Without create, none when any component is
// missing, a link or not a folder. Failure: AppError(Io).
std::optional<Fd> open_parent(const std::filesystem::path& root,
                              const std::vector<std::string>& segments, bool create);

// Writes bytes to a new file beside `name` in the folder and renames it over `name` (a link there
// is replaced, not followed). Keeps the mode of a regular file it replaces. AppError(Io).
void replace_file(int dir_fd, const std::string& name, std::string_view bytes);

// Reads `name` in the folder when it is a regular file (not through a link); none otherwise.
std::optional<std::string> read_regular(int dir_fd, const std::string& name);

// Whether `name` is a regular file (not a link) holding exactly these bytes; the length is
// compared before anything is read.
bool holds_bytes(int dir_fd, const std::string& name, std::string_view bytes);

// unlinkat that counts a missing entry as success. AppError(Io) otherwise.
void unlink_if_present(int dir_fd, const std::string& name);

}  // namespace orvu::syncfmt::internal
