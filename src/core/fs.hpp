// The file-system toolkit every folder uses: an owning descriptor, whole-file reads and writes,
// replacing a file whole, and a walker that opens below a root without following links. Errors
// are AppError(Io) with the system's text unless a function says otherwise.
//
// Policy, chosen once here:
// - Replacing a file: the bytes go to a new file in the same folder (O_CREAT|O_EXCL|O_NOFOLLOW,
//   so a planted link or a leftover never receives them), are synced with fdatasync, and the file
//   is renamed over the old name. A reader or a crash sees the old bytes or the new, never a torn
//   or empty file. An old regular file's permission bits are kept (a script stays executable); a
//   new file gets the caller's mode less the umask. A link at the final name is replaced as an
//   entry, never followed: a caller that means to write through a link resolves it first.
// - Reads open with O_NONBLOCK so that a FIFO planted where a file belongs never holds a worker;
//   regular files ignore the flag.
// - The walker opens each component relative to its parent with O_NOFOLLOW, so no decision is
//   ever made about where a link points: names from outside (the page, a peer's commit, a bundle)
//   can never lead out of the root. The root itself is ours and is opened as it stands.
// - Every descriptor is O_CLOEXEC: the programs we start inherit none.
//
// Thread safety: stateless functions, any thread. An Fd or ReplacingFile belongs to one thread
// at a time.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu::core {

// An owned file descriptor; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes and reports a failed close, which is where some file systems report a lost write.
  void close_checked();

 private:
  int fd_ = -1;
};

// An open directory stream, closed with closedir.
struct DirCloser {
  void operator()(DIR* dir) const;
};
using DirStream = std::unique_ptr<DIR, DirCloser>;
// A stream over an open folder from its first entry, leaving dir_fd open and usable.
DirStream open_dir_stream(int dir_fd);

// What an entry is by itself: a link is never a folder, and only regular files are files.
enum class EntryKind { Folder, File, Other };
struct DirEntry {
  std::string name;  // as on disk
  EntryKind kind;
};
// The entries of an open folder ("." and ".." left out) in the order the system enumerates
// them, read whole before the caller changes any. An entry that vanishes meanwhile is left out.
std::vector<DirEntry> read_entries(int dir_fd);

// Writes every byte, retrying short writes and EINTR.
void write_all(int fd, std::string_view bytes);
// Reads to the end.
std::string read_all(int fd);
// Reads a whole file, following links; a folder is EISDIR.
std::string read_file(const std::filesystem::path& path);
// The same, none on any failure.
std::optional<std::string> read_file_if(const std::filesystem::path& path);

// True when p's components begin with all of base's components (compare canonical forms).
bool is_within(const std::filesystem::path& p, const std::filesystem::path& base);

// When a replaced file's bytes are synced. EachFile: before its rename. Batch: by the caller's
// one sync_filesystem() after the whole batch, for a tree that is written whole from elsewhere
// (a git sync's working tree from the database) and rewritten in full by the next run: the
// rename still shows readers the old bytes or the new, but a power cut before the batch's sync
// may leave a file empty, where one sync per file would cost each file a disk flush.
enum class Durability { EachFile, Batch };

// syncfs of the file system that holds fd. Failure: AppError(Io).
void sync_filesystem(int fd);

// A file being replaced whole: write to fd() (or through write), then commit. Without a commit
// the temporary file is removed and the old file stays as it was.
class ReplacingFile {
 public:
  // `name` in the open folder dir_fd (which must outlive this).
  ReplacingFile(int dir_fd, std::string name, mode_t new_mode = 0666,
                Durability durability = Durability::EachFile);
  // The file at `target`, in a folder that must exist.
  explicit ReplacingFile(const std::filesystem::path& target, mode_t new_mode = 0666);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  int fd() const { return file_.get(); }
  void write(std::string_view bytes) { write_all(file_.get(), bytes); }
  // The mode the file gets in place of the old file's (a copy takes its source's).
  void set_mode(mode_t mode) { kept_mode_ = mode; }
  // Keeps the old mode, syncs, closes and renames over the name.
  void commit();
  // The same for a name that must still be free: EEXIST when it was taken meanwhile, where a
  // rename would have replaced it.
  void commit_new();

 private:
  void open_temp(mode_t new_mode);
  void finish_data();
  Fd owned_dir_;
  int dir_fd_;
  std::string name_;
  std::string temp_;
  Fd file_;
  std::optional<mode_t> kept_mode_;
  Durability durability_ = Durability::EachFile;
};

void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  mode_t new_mode = 0666);
void replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                     mode_t new_mode = 0666, Durability durability = Durability::EachFile);

// Finishes a file written under another name in the same folder (a resumable download, an
// archive that a library wrote): keeps the old file's mode, syncs, then renames it over target.
void commit_file(const std::filesystem::path& written, const std::filesystem::path& target);

// The '/'-separated segments of a relative path; none when a segment is empty, "." or "..", or
// holds a NUL.
std::optional<std::vector<std::string>> split_relative(std::string_view path);

// How open_below meets what is missing.
enum class Walk {
  Existing,              // none for a missing component
  Create,                // missing folders are made (and the root)
  CreateReplacingLinks,  // as Create, and a link where a folder belongs becomes a folder
};

// The folder these segments name below root. None when a component is a link or not a folder
// (with CreateReplacingLinks a link is removed as a link and a folder made; a file in the way is
// ENOTDIR), or missing without creating; a root that is missing or no folder is none too. With
// none, errno says why: ELOOP for a link, ENOTDIR for something else in the way, ENOENT.
std::optional<Fd> open_below(const std::filesystem::path& root,
                             std::span<const std::string> segments, Walk walk = Walk::Existing);

// A folder entry opened without following a link: a link is ELOOP, anything else not a folder
// ENOTDIR. Invalid Fd with errno set.
Fd open_folder_at(int dir_fd, const std::string& name);
// The same, made first when missing.
Fd make_folder_at(int dir_fd, const std::string& name);
// A regular file opened for reading without following a link; a FIFO or device is ENXIO, opened
// without waiting on it. Invalid Fd with errno set.
Fd open_regular_at(int dir_fd, const std::string& name);
// The bytes of a regular file (not through a link); none otherwise.
std::optional<std::string> read_regular_at(int dir_fd, const std::string& name);
// Whether `name` is a regular file (not a link) holding exactly these bytes; the length is
// compared before anything is read.
bool holds_bytes_at(int dir_fd, const std::string& name, std::string_view bytes);
// unlinkat that counts a missing entry as success.
void unlink_if_present(int dir_fd, const std::string& name);
// Removes an entry: a file or link as such, a folder with everything below it. Links met inside
// are removed as links; nothing is ever entered through a link. False when nothing was there.
bool remove_tree_at(int dir_fd, const std::string& name);

}  // namespace orvu::core
