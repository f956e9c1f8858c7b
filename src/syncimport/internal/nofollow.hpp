// Path work that never follows a link: every component opened relative to its parent with
// O_NOFOLLOW. Used for the import's source folder and for the files it writes below the
// application data folder, both of whose names come from another computer.
//
// Thread safety: stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu::syncimport::internal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The '/'-separated segments, or none when a segment is empty, "." or "..", or holds a NUL.
std::optional<std::vector<std::string>> split_relative(std::string_view path);

// One path segment: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_segment(std::string_view segment);

// Opens the folder that a path of these segments names below root (all segments are folders),
// without following links. With create, missing folders are made. None when a component is
// missing (without create), a link or not a folder; AppError(Io) for other failures.
std::optional<UniqueFd> open_folder(const std::filesystem::path& root,
                                    const std::vector<std::string>& segments, bool create);

// Opens a regular file in a folder without following a link; -1 (with errno) otherwise. A FIFO
// or device is refused with ENXIO without blocking on it.
int open_regular_at(int dir_fd, const std::string& name);

}  // namespace orvu::syncimport::internal
