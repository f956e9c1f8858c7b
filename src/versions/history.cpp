/*
 * Reads a space's git repository through libgit2, both to find the commits that changed one item's
 * file and to fetch that file's bytes at a chosen commit. Each libgit2 object goes into an owning
 * holder as soon as it is obtained, so an early return or a throw frees it. Opening always
 * initialises libgit2 first and looks only at the given folder.
 */
#include "versions/history.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/time_text.hpp"
#include "versions/internal/git_handles.hpp"
#include "versions/texts.hpp"

namespace orvu::versions {

namespace git {

void git_ready() {
  static std::once_flag once;
  // With call_once, threads that arrive together still run the initialisation once; no matching
  // shutdown is ever made.
  std::call_once(once, [] { git_libgit2_init(); });
}

void throw_git(int code) {
  const git_error* e = git_error_last();
  // When the library has no message, the numeric code becomes the text: a code of -1 gives "git
  // error -1".
  if (e != nullptr && e->message != nullptr) throw AppError::other(e->message);
  throw AppError::other(fmt::format("git error {}", code));
}

}  // namespace git

namespace {

// NO_SEARCH: the space's folder is the repository; a repository around the app data folder
// must never be read instead.
git::Repository open_repository(const std::filesystem::path& repo_dir, int& code) {
  git::git_ready();
  git_repository* repo = nullptr;
  code = git_repository_open_ext(&repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  // On failure the handle is empty and code keeps the reason: repository_versions then returns no
  // versions, while repository_file throws with that code.
  return git::Repository(code == 0 ? repo : nullptr);
}

// The entry's object id when the path exists in the tree.
bool entry_id(git_tree* tree, const std::string& path, git_oid& out) {
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) return false;
  // The id is copied out before the holder frees the entry on return.
  git::TreeEntry held(entry);
  git_oid_cpy(&out, git_tree_entry_id(entry));
  return true;
}

bool first_parent_entry(git_commit* commit, const std::string& path, git_oid& out) {
  // A root commit has no parent, so false makes the caller treat the file as added by that commit.
  if (git_commit_parentcount(commit) == 0) return false;
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, commit, 0) != 0) return false;
  git::Commit held_parent(parent);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, parent) != 0) return false;
  git::Tree held_tree(tree);
  return entry_id(tree, path, out);
}

// The object's size from its header, without reading the content; 0 when it cannot be read.
std::int64_t object_size(git_odb* odb, const git_oid& id) {
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (odb == nullptr || git_odb_read_header(&len, &type, odb, &id) != 0) return 0;
  return static_cast<std::int64_t>(len);
}

std::string oid_text(const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

}  // namespace

std::string commit_time_text(std::int64_t seconds) {
  // The range is checked in seconds before multiplying, so the product cannot overflow: 10^17
  // seconds times 1000 would pass the int64 limit.
  if (seconds < core::MIN_TIME_MS / 1000 || seconds > core::MAX_TIME_MS / 1000) return {};
  auto text = core::format_time_ms(seconds * 1000);
  if (!text) return {};
  // "YYYY-MM-DDTHH:MM:SS.mmmZ" without the milliseconds.
  return text->substr(0, 19) + "Z";
}

std::string author_label(std::string_view name) {
  // A loop rather than one removal, so "Orvu on Orvu on Ann" becomes "Ann".
  while (name.starts_with(texts::SYNC_AUTHOR_PREFIX))
    name.remove_prefix(texts::SYNC_AUTHOR_PREFIX.size());
  return std::string(name);
}

std::vector<RepositoryVersion> repository_versions(const std::filesystem::path& repo_dir,
                                                   std::string_view item_path, std::size_t limit) {
  std::vector<RepositoryVersion> out;
  int code = 0;
  git::Repository repo = open_repository(repo_dir, code);
  if (!repo) return out;
  {
    // This block only checks that HEAD resolves. The reference is freed at the block's end, and an
    // unborn branch gives an empty list instead of a throw.
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) != 0) return out;  // no commit yet
    git::Reference head(raw_head);
  }
  git_revwalk* raw_walk = nullptr;
  if ((code = git_revwalk_new(&raw_walk, repo.get())) != 0) git::throw_git(code);
  git::Revwalk walk(raw_walk);
  if ((code = git_revwalk_push_head(walk.get())) != 0) git::throw_git(code);
  if ((code = git_revwalk_sorting(walk.get(), GIT_SORT_TIME)) != 0) git::throw_git(code);

  git_odb* raw_odb = nullptr;
  // Without an object database every size is 0, and the listing still goes on.
  git::Odb odb(git_repository_odb(&raw_odb, repo.get()) == 0 ? raw_odb : nullptr);
  const std::string path(item_path);
  git_oid id;
  while (out.size() < limit) {
    int step = git_revwalk_next(&id, walk.get());
    if (step == GIT_ITEROVER) break;
    if (step != 0) continue;
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repo.get(), &id) != 0) continue;
    git::Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) != 0) continue;
    git::Tree tree(raw_tree);

    git_oid here;
    if (!entry_id(tree.get(), path, here)) continue;  // absent, or deleted by this commit
    git_oid before;
    // Only commits that change the blob are counted. If A adds blob x, B touches another file and
    // keeps x, and C changes it to y, then A and C are listed and B is not. Merges are compared
    // with their first parent only.
    if (first_parent_entry(commit.get(), path, before) && git_oid_equal(&here, &before)) continue;

    const git_signature* author = git_commit_author(commit.get());
    out.push_back(RepositoryVersion{
        oid_text(id), commit_time_text(git_commit_time(commit.get())),
        author_label(author != nullptr && author->name != nullptr ? author->name : ""),
        object_size(odb.get(), here)});
  }
  return out;
}

std::string repository_file(const std::filesystem::path& repo_dir, std::string_view commit_hex,
                            std::string_view item_path) {
  int code = 0;
  git::Repository repo = open_repository(repo_dir, code);
  if (!repo) git::throw_git(code);
  git_oid id;
  if ((code = git_oid_fromstrn(&id, commit_hex.data(), commit_hex.size())) != 0)
    git::throw_git(code);
  git_commit* raw_commit = nullptr;
  if ((code = git_commit_lookup(&raw_commit, repo.get(), &id)) != 0) git::throw_git(code);
  git::Commit commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if ((code = git_commit_tree(&raw_tree, commit.get())) != 0) git::throw_git(code);
  git::Tree tree(raw_tree);

  git_oid blob_id;
  // A commit without the path is NotFound rather than a library error, so the caller can tell the
  // two apart.
  if (!entry_id(tree.get(), std::string(item_path), blob_id))
    throw AppError::not_found(std::string(texts::NO_SUCH_FILE_IN_VERSION));
  git_blob* raw_blob = nullptr;
  if ((code = git_blob_lookup(&raw_blob, repo.get(), &blob_id)) != 0) git::throw_git(code);
  git::Blob blob(raw_blob);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  // The blob's raw bytes are returned with their length, so binary content and zero bytes stay
  // intact; no text check is made.
  return std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

}  // namespace orvu::versions
