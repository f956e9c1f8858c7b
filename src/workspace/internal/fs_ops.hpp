// POSIX file operations of the workspace and file commands, with the system's errors as
// AppError(Io). Kept on raw calls (not std::filesystem) so that every link decision is explicit:
// which call follows a link and which one never does.
//
// Thread safety: stateless; every function may run on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::workspace::fsops {

namespace fs = std::filesystem;

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Closes and reports a failed close, which is where some file systems report a lost write.
  void close_checked();

 private:
  int fd_;
};

// What an entry is by itself: a link is never a folder, and only regular files are files.
enum class Kind { Folder, File, Other };

struct DirEntry {
  std::string name;  // as on disk
  Kind kind;
};

// The entries of an open folder ("." and ".." left out) in the order the system enumerates
// them, read whole before the caller changes any. An entry that vanishes meanwhile is left out.
std::vector<DirEntry> read_entries(int dir_fd);

// Metadata following links / of the entry itself; none on any failure.
std::optional<struct stat> stat_follow(const fs::path& p);
std::optional<struct stat> stat_entry(const fs::path& p);
inline bool path_exists(const fs::path& p) {
  return stat_follow(p).has_value();
}

// realpath(3). Failure: Io.
fs::path canonical(const fs::path& p);

// Where p leads on disk: the canonical form of p when it exists, otherwise that of its nearest
// existing ancestor with the missing names appended. Links are followed, a dangling one by its
// destination text, so a link that leads nowhere cannot hide where a later create would land.
// None when nothing on the way up exists, or when ".." follows a missing folder (a create
// along such a path could land anywhere).
std::optional<fs::path> locate(const fs::path& p);

// True when p's components begin with all of base's components.
bool is_within(const fs::path& p, const fs::path& base);

// The part of full below root, '/'-separated, with "." and empty parts dropped; the full path
// (as UTF-8) when it does not lie under root.
std::string relative_to(const fs::path& full, const fs::path& root);

// True for NUL and the other C0 control characters, which no path on the reference platform
// may hold (NUL would also cut the path short in every system call).
bool has_control_char(std::string_view text);

// Reads a whole file. The open never waits (a FIFO reads as empty). Failure: Io.
std::string read_file(const fs::path& p);
// Replaces the file whole: the bytes go to a temporary file in the same folder, which is renamed
// over the old one (keeping its mode), so no reader ever sees a torn or empty file. What is not a
// regular file (a FIFO) is written in place. no_follow refuses a link at the final name; without
// it the file a link leads to is replaced. Failure: Io.
void write_file(const fs::path& p, std::string_view bytes, bool no_follow = false);
// mkdir -p. An existing folder (or link to one) is fine; anything else in the way is EEXIST.
void make_dirs(const fs::path& p);
// Removes a file or link, or a folder with everything below it. Links met inside are removed
// as links; nothing is ever entered through a link.
void remove_tree(const fs::path& p);
// Renames without ever replacing: false when something exists at `to`. Failure: Io.
bool rename_no_replace(const fs::path& from, const fs::path& to);

}  // namespace orvu::workspace::fsops
