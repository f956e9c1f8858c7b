// The source of an import: a sync folder (a repository's working tree) or a bundle (a ZIP
// archive of one), read by relative "/"-separated paths. Its content comes from another
// computer, so nothing in it is followed through a link: every component is opened relative to
// its parent without following links, and anything that is not a regular file (a link, a FIFO,
// a device) counts as absent.
//
// A bundle is read in place, each entry decoded when it is read: unpacking ten thousand small
// records to disk and reading them back cost more than importing them. Its entries are checked
// when it is opened, as unpacking them would have been: every name a plain relative path (no
// absolute name, no "..", no "\\" or NUL), no entry twice or both a file and a folder, and
// the declared sizes within a bound. A link entry reads as a plain file holding its target text.
//
// Thread safety: a Source is immutable after construction; its readers may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::syncimport {

class Source {
 public:
  explicit Source(std::filesystem::path root);
  // The bundle at archive, whose declared sizes may add up to at most limit bytes. AppError(Io)
  // on an unsafe or doubled name, a broken archive or too large a total.
  static Source bundle(const std::filesystem::path& archive, std::uint64_t limit);

  // The folder read; empty for a bundle.
  const std::filesystem::path& root() const { return root_; }

  // The bytes of root/relative, or AppError(Io) when it is absent, not a regular file, reached
  // through a link, or cannot be read.
  std::string read(std::string_view relative) const;
  // The same, none on any failure.
  std::optional<std::string> try_read(std::string_view relative) const;

  // The regular files below root/folder, relative to root, "/"-separated: each folder's entries
  // in byte order of their names, sub-folders depth first. Empty when the folder is absent (or
  // a link); AppError(Io) when a folder cannot be read.
  std::vector<std::string> list(std::string_view folder) const;

  // Opens root/relative for reading as a regular file (a descriptor the caller closes), or
  // AppError(Io).
  int open_regular(std::string_view relative) const;

  // One folder of the source held open, so that reading its many files does not walk the path
  // from the root each time. Paths are relative to the source's root, as the listing gives them;
  // a path outside the held folder is read through the source.
  class Folder {
   public:
    Folder(const Source& source, std::string_view folder);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string read(std::string_view relative) const;

   private:
    const Source& source_;
    std::string prefix_;  // "<folder>/"
    int fd_ = -1;
  };

 private:
  struct Archive;
  std::filesystem::path root_;
  std::shared_ptr<const Archive> archive_;
};

}  // namespace orvu::syncimport
