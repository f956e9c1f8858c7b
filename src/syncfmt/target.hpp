// SyncTarget: the five operations through which every exporter writes a space's tree, so that the
// same export fills a folder (a git working tree) or a ZIP bundle. Paths are relative to the
// target's root, '/'-separated; a path with an empty, "." or ".." segment, a '\' or a NUL is
// refused with AppError(Io), whatever the target.
//
// FolderTarget never writes, truncates or removes through a symbolic link below its root (one can
// arrive in a teammate's commit): every component is opened without following links, a link
// where a folder belongs is replaced by a folder, and a link at the destination is replaced by a
// regular file. Files are written beside their destination and renamed over it, keeping the old
// file's mode, so readers never see a torn file.
//
// Thread safety: a target belongs to one export on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"

namespace orvu::syncfmt {

class SyncTarget {
 public:
  virtual ~SyncTarget() = default;

  // Stores bytes at the path. Failure: AppError(Io).
  virtual void write_file(std::string_view path, std::string_view bytes) = 0;
  // Copies a file of this computer to the path; the number of bytes it holds. Failure:
  // AppError(Io), before anything but the parent folders is created when the source's metadata
  // cannot be read.
  virtual std::uint64_t copy_file(std::string_view path, const std::filesystem::path& source) = 0;
  // The bytes stored at the path; none for anything missing or unreadable. Never fails.
  virtual std::optional<std::string> read_file(std::string_view path) = 0;
  // Removes the file, its parts index and its parts from 000 up to the first gap. A missing file
  // is no error. Failure: AppError(Io).
  virtual void remove_file(std::string_view path) = 0;
  // After a file was stored: with a part count n, removes a whole copy at the path and the parts
  // from n up; without one (stored whole), removes the parts index and every part from 000.
  virtual void trim_parts(std::string_view path, std::optional<std::uint64_t> part_count) = 0;
};

class FolderTarget final : public SyncTarget {
 public:
  explicit FolderTarget(std::filesystem::path root,
                        core::Durability durability = core::Durability::EachFile)
      : root_(std::move(root)), durability_(durability) {}
  const std::filesystem::path& root() const { return root_; }
  // With Batch durability: syncs what was written so far (the file system of the root).
  void flush();

  void write_file(std::string_view path, std::string_view bytes) override;
  std::uint64_t copy_file(std::string_view path, const std::filesystem::path& source) override;
  std::optional<std::string> read_file(std::string_view path) override;
  void remove_file(std::string_view path) override;
  void trim_parts(std::string_view path, std::optional<std::uint64_t> part_count) override;

 private:
  std::filesystem::path root_;
  core::Durability durability_;
};

// True for a path the targets accept (see above).
bool is_valid_target_path(std::string_view path);

}  // namespace orvu::syncfmt
