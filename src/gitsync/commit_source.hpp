// One commit of a space's repository read the way a sync folder is read: list the files under a
// prefix, read a file, open a file as a stream, by "/"-separated paths relative to the commit's
// tree, without checking anything out. The import of what changed reads its base side through
// one; the pending-change scan and the start-over read commits through one too.
//
// Thread safety: a source holds a repository handle: it belongs to one thread at a time and is
// made, used and dropped inside one piece of blocking work.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syncimport/context.hpp"

struct git_repository;

namespace orvu::gitsync {

class CommitSource {
 public:
  // None when the folder is no repository or the commit (40 hex) is missing.
  static std::optional<CommitSource> open(const std::filesystem::path& repo_dir,
                                          std::string_view commit_id);
  CommitSource(CommitSource&&) noexcept;
  CommitSource& operator=(CommitSource&&) noexcept;
  ~CommitSource();

  // The files whose path begins with the prefix (bytes), pre-order in tree order. Never fails: a
  // damaged tree gives a shorter or empty list.
  std::vector<std::string> git_tree_walk_files(std::string_view prefix) const;
  // The file's bytes. AppError(NotFound) "no base tree" or the path when absent; AppError(Io)
  // with the git error when the object cannot be read.
  std::string git_tree_entry_blob(std::string_view path) const;
  // The whole file as a stream from its start.
  std::unique_ptr<std::istream> open_commit_file(std::string_view path) const;

  // The reader the import takes as its base side; valid while this source lives (moves included).
  syncimport::BaseReader base_reader() const;
  // The commit's id, 40 hex.
  const std::string& commit_id() const { return commit_id_; }

 private:
  CommitSource() = default;
  struct Held;
  static std::string blob_at(const Held& held, std::string_view path);
  std::unique_ptr<Held> held_;
  std::string commit_id_;
};

}  // namespace orvu::gitsync
