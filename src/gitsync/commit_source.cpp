/*
 * Reads the files of one commit through libgit2 without a working copy. open checks the id and
 * opens the folder only if it is itself a repository. It then confirms the commit exists and keeps
 * the repository handle, the oid and the commit's tree in a heap-allocated Held. An unreadable
 * tree is stored as null and only shows when files are listed or read. Listing walks that tree
 * collecting blob paths under a prefix, and reading looks a path up and copies the blob.
 * base_reader wraps the same lookup.
 */
#include "gitsync/commit_source.hpp"

#include <sstream>

#include <fmt/format.h>

#include "gitsync/internal/git.hpp"
#include "gitsync/engine_texts.hpp"

namespace orvu::gitsync {

using internal::GitPtr;

// Members are destroyed in reverse order, so the tree is freed before the repository it came from.
// Keeping Held behind unique_ptr keeps its address fixed across moves, which base_reader's
// captured pointer relies on.
struct CommitSource::Held {
  GitPtr<git_repository> repo;
  git_oid commit{};
  GitPtr<git_tree> tree;  // none when the commit's tree cannot be read
};

namespace {

GitPtr<git_tree> commit_tree(git_repository* repo, const git_oid& id) {
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &id) != 0) return nullptr;
  GitPtr<git_commit> held(commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return nullptr;
  return GitPtr<git_tree>(tree);
}

struct WalkState {
  std::string_view prefix;
  std::vector<std::string>* out;
};

// root is the directory part of the path ("" at the top level) and name is appended to it. Entries
// that are not blobs add nothing, but returning 0 lets the walk go on into subtrees. Any exception
// becomes -1, which stops the walk and keeps the paths already collected.
int walk_cb(const char* root, const git_tree_entry* entry, void* payload) {
  auto* state = static_cast<WalkState*>(payload);
  try {
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
    const char* name = git_tree_entry_name(entry);
    std::string path = root ? root : "";
    path += name ? name : "";
    if (std::string_view(path).starts_with(state->prefix)) state->out->push_back(std::move(path));
  } catch (...) {
    return -1;
  }
  return 0;
}

// Turns a libgit2 error class into a short name for the I/O message; unlisted classes give
// "Class", with the number still shown beside it.
std::string error_class_name(int klass) {
  switch (klass) {
    case GIT_ERROR_NOMEMORY:
      return "NoMemory";
    case GIT_ERROR_OS:
      return "Os";
    case GIT_ERROR_INVALID:
      return "Invalid";
    case GIT_ERROR_REFERENCE:
      return "Reference";
    case GIT_ERROR_ZLIB:
      return "Zlib";
    case GIT_ERROR_REPOSITORY:
      return "Repository";
    case GIT_ERROR_ODB:
      return "Odb";
    case GIT_ERROR_OBJECT:
      return "Object";
    case GIT_ERROR_TREE:
      return "Tree";
    default:
      return "Class";
  }
}

std::string error_code_name(int code) {
  switch (code) {
    case GIT_ENOTFOUND:
      return "NotFound";
    case GIT_EEXISTS:
      return "Exists";
    case GIT_EAMBIGUOUS:
      return "Ambiguous";
    case GIT_EINVALID:
      return "Invalid";
    default:
      return "Code";
  }
}

}  // namespace

std::optional<CommitSource> CommitSource::open(const std::filesystem::path& repo_dir,
                                               std::string_view commit_id) {
  // A malformed id is refused before any repository is opened.
  const auto oid = internal::parse_oid(commit_id);
  if (!oid) return std::nullopt;
  git_repository* repo = nullptr;
  // With NO_SEARCH, repo_dir must itself be a repository; parent folders are not tried.
  if (git_repository_open_ext(&repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return std::nullopt;
  GitPtr<git_repository> held_repo(repo);
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &*oid) != 0) return std::nullopt;
  // The lookup only confirms that the commit exists; Held keeps the oid, not the commit object.
  git_commit_free(commit);
  CommitSource source;
  source.held_ = std::make_unique<Held>();
  source.held_->repo = std::move(held_repo);
  source.held_->commit = *oid;
  // A tree that cannot be read does not make open fail.
  source.held_->tree = commit_tree(source.held_->repo.get(), *oid);
  // The id is rebuilt from the parsed oid rather than copied from the caller's text.
  source.commit_id_ = internal::oid_hex(*oid);
  return source;
}

CommitSource::CommitSource(CommitSource&&) noexcept = default;
CommitSource& CommitSource::operator=(CommitSource&&) noexcept = default;
CommitSource::~CommitSource() = default;

std::vector<std::string> CommitSource::git_tree_walk_files(std::string_view prefix) const {
  std::vector<std::string> out;
  if (!held_->tree) return out;
  WalkState state{prefix, &out};
  // The walk's return code is ignored, so an aborted walk still returns what it collected.
  git_tree_walk(held_->tree.get(), GIT_TREEWALK_PRE, walk_cb, &state);
  return out;
}

std::string CommitSource::git_tree_entry_blob(std::string_view path) const {
  return blob_at(*held_, path);
}

std::string CommitSource::blob_at(const Held& held, std::string_view path) {
  git_tree* tree = held.tree.get();
  if (tree == nullptr) throw AppError::not_found(std::string(NO_BASE_TREE));
  const std::string p(path);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, p.c_str()) != 0) throw AppError::not_found(p);
  GitPtr<git_tree_entry> held_entry(entry);
  git_blob* blob = nullptr;
  const int rc = git_blob_lookup(&blob, held.repo.get(), git_tree_entry_id(entry));
  if (rc != 0) {
    const git_error* e = git_error_last();
    // git_error_last may give no error or no message; "unknown git error" covers both.
    std::string text = e && e->message ? e->message : "unknown git error";
    if (e && e->klass != GIT_ERROR_NONE)
      text += fmt::format("; class={} ({})", error_class_name(e->klass), e->klass);
    // The code is appended only when rc is more specific than the generic GIT_ERROR. A full
    // message reads "message; class=Odb (n); code=NotFound (m)".
    if (rc != GIT_ERROR) text += fmt::format("; code={} ({})", error_code_name(rc), rc);
    throw AppError::io(text);
  }
  GitPtr<git_blob> held_blob(blob);
  const auto size = static_cast<std::size_t>(git_blob_rawsize(blob));
  const char* data = static_cast<const char*>(git_blob_rawcontent(blob));
  // An empty blob yields an empty string without reading the content pointer.
  return size == 0 ? std::string() : std::string(data, size);
}

std::unique_ptr<std::istream> CommitSource::open_commit_file(std::string_view path) const {
  // The whole blob is copied into memory, and the stream reads from that copy.
  return std::make_unique<std::istringstream>(git_tree_entry_blob(path));
}

syncimport::BaseReader CommitSource::base_reader() const {
  const Held* held = held_.get();
  // Captures the Held pointer rather than this, so the reader survives moves of the source.
  // NotFound and Io both become no value, while other exceptions propagate.
  return [held](std::string_view path) -> std::optional<std::string> {
    try {
      return blob_at(*held, path);
    } catch (const AppError&) {
      return std::nullopt;
    }
  };
}

}  // namespace orvu::gitsync
