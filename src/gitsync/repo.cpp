/*
 * Wraps the libgit2 repository steps that sync needs. It opens a repository without searching
 * parent folders, or creates one with the branch set as HEAD, and keeps origin's URL current. It
 * commits only the given paths and reads HEAD and merge bases. It checks that a repository's
 * manifest and space file belong to this space. It lists changed paths, decides whether they
 * matter, and restores paths from HEAD. Repository and Signature are owning handles released
 * through RepoFree and SignatureFree.
 */
#include "gitsync/repo.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "gitsync/engine_texts.hpp"
#include "gitsync/internal/git.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/layout.hpp"
#include "syncimport/texts.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;
using internal::check;
using internal::GitPtr;

void RepoFree::operator()(git_repository* repo) const noexcept {
  git_repository_free(repo);
}
void SignatureFree::operator()(git_signature* signature) const noexcept {
  git_signature_free(signature);
}

// NO_SEARCH keeps a folder that sits inside another repository from opening that outer one. Any
// open failure gives null, and the settings are applied on every successful open.
Repository open_existing_repo(const fs::path& folder) {
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return nullptr;
  Repository held(repo);
  internal::apply_repo_settings(repo);
  return held;
}

// The new repository is non-bare. HEAD is set to the not-yet-existing branch so that the first
// commit creates that branch.
Repository open_or_init_repo(const fs::path& folder, std::string_view branch) {
  if (Repository repo = open_existing_repo(folder)) return repo;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::io(ec);
  git_repository* repo = nullptr;
  check(git_repository_init(&repo, folder.c_str(), 0));
  Repository held(repo);
  internal::apply_repo_settings(repo);
  check(git_repository_set_head(repo, fmt::format("refs/heads/{}", branch).c_str()));
  return held;
}

// Creates origin when it is missing and rethrows any other lookup error. The URL is rewritten only
// when it differs, and a null current URL counts as different.
void ensure_origin_remote(git_repository* repo, std::string_view url) {
  const std::string address(url);
  git_remote* remote = nullptr;
  const int rc = git_remote_lookup(&remote, repo, "origin");
  if (rc == GIT_ENOTFOUND) {
    check(git_remote_create(&remote, repo, "origin", address.c_str()));
    git_remote_free(remote);
    return;
  }
  check(rc);
  GitPtr<git_remote> held(remote);
  const char* current = git_remote_url(remote);
  if (current != nullptr && address == current) return;
  check(git_remote_set_url(repo, "origin", address.c_str()));
}

// An existing file is kept as it is, whatever its content.
void write_gitattributes(const fs::path& folder) {
  const fs::path path = folder / GITATTRIBUTES_FILE;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return;
  write_file_text(path, GITATTRIBUTES_TEXT);
}

Signature sync_signature(const hosts::GitConfig& config) {
  git_signature* signature = nullptr;
  check(git_signature_now(&signature, config.author_name.c_str(), config.author_email.c_str()));
  return Signature(signature);
}

// With no paths and an existing HEAD there is nothing to do. Without a HEAD a first commit is made
// even if no paths are given. Each path that exists as anything but a directory is staged, and any
// other path is removed from the index. symlink_status stages a link as a link. When the new tree
// equals the parent's tree, the result is none. Otherwise the commit advances HEAD and its hex id
// is returned.
std::optional<std::string> commit_paths(git_repository* repo, const git_signature* signature,
                                        std::string_view message,
                                        const std::vector<std::string>& paths) {
  if (paths.empty() && internal::head_oid(repo)) return std::nullopt;
  git_index* index = nullptr;
  check(git_repository_index(&index, repo));
  GitPtr<git_index> held_index(index);
  // Only the changed paths: staging the whole tree walks and stats every file once more.
  const fs::path workdir = git_repository_workdir(repo);
  for (const std::string& path : paths) {
    std::error_code ec;
    // A status error counts as a missing file, so that path is removed from the index.
    const auto kind = fs::symlink_status(workdir / path, ec).type();
    if (!ec && kind != fs::file_type::not_found && kind != fs::file_type::directory)
      check(git_index_add_bypath(index, path.c_str()));
    else
      check(git_index_remove_bypath(index, path.c_str()));
  }
  check(git_index_write(index));
  git_oid tree_id;
  check(git_index_write_tree(&tree_id, index));

  GitPtr<git_commit> parent;
  if (auto head = internal::head_oid(repo)) {
    git_commit* commit = nullptr;
    check(git_commit_lookup(&commit, repo, &*head));
    parent.reset(commit);
    if (git_oid_equal(git_commit_tree_id(commit), &tree_id)) return std::nullopt;
  }
  git_tree* tree = nullptr;
  check(git_tree_lookup(&tree, repo, &tree_id));
  GitPtr<git_tree> held_tree(tree);
  const git_commit* parents[] = {parent.get()};
  git_oid commit_id;
  const std::string text(message);
  check(git_commit_create(&commit_id, repo, "HEAD", signature, signature, nullptr, text.c_str(),
                          tree, parent ? 1 : 0, parent ? parents : nullptr));
  return internal::oid_hex(commit_id);
}

std::optional<std::string> commit_worktree(git_repository* repo, const git_signature* signature,
                                           std::string_view message) {
  return commit_paths(repo, signature, message, worktree_status(repo));
}

std::optional<std::string> head_commit_id(git_repository* repo) {
  if (auto head = internal::head_oid(repo)) return internal::oid_hex(*head);
  return std::nullopt;
}

std::optional<std::string> merge_base_id(git_repository* repo, std::string_view a,
                                         std::string_view b) {
  const auto oa = internal::parse_oid(a);
  const auto ob = internal::parse_oid(b);
  if (!oa || !ob) return std::nullopt;
  if (auto base = internal::merge_base_of(repo, *oa, *ob)) return internal::oid_hex(*base);
  return std::nullopt;
}

// If reading the manifest fails, there is nothing to check yet. An unreadable or too-new manifest,
// or a space file that is unreadable or refused by its format, throws. Then, with no space file,
// the check passes only when manifest.org_id equals the space id; otherwise a team gets
// PERSONAL_NOT_TEAM and a personal space gets OTHER_PERSON. With a space file, a team needs a
// matching space_id (else OTHER_TEAM) and a matching org_id (else PERSONAL_NOT_TEAM), and a
// personal space always gets TEAM_NOT_PERSONAL.
void check_repo_manifest(const SourceReader& read, std::string_view space_id, bool is_team) {
  std::string bytes;
  try {
    bytes = read(syncfmt::MANIFEST_FILE);
  } catch (const std::exception&) {
    return;  // no manifest yet
  }
  syncfmt::Manifest manifest;
  try {
    manifest = syncfmt::read_manifest(bytes);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(fmt::runtime(syncimport::MANIFEST_UNREADABLE), e.detail()));
  }
  if (manifest.format > syncfmt::MANIFEST_FORMAT_MAX)
    throw AppError::other(fmt::format(fmt::runtime(NEWER_FORMAT), manifest.format));
  std::optional<syncfmt::SpaceFile> space;
  std::optional<std::string> space_bytes;
  try {
    space_bytes = read(syncfmt::SPACE_FILE);
  } catch (const std::exception&) {
  }
  if (space_bytes) {
    try {
      space = syncfmt::read_space_file(*space_bytes);
    } catch (const AppError& e) {
      throw AppError::other(
          fmt::format(fmt::runtime(syncimport::SPACE_FILE_UNREADABLE), e.detail()));
    }
    if (auto refusal = syncfmt::space_format_refusal(space->format))
      throw AppError::other(*refusal);
  }
  std::string_view reason;
  if (!space) {
    if (manifest.org_id == space_id) return;
    reason = is_team ? PERSONAL_NOT_TEAM : OTHER_PERSON;
  } else if (is_team) {
    if (space->space_id != space_id)
      reason = OTHER_TEAM;
    else if (manifest.org_id == space_id)
      return;
    else
      reason = PERSONAL_NOT_TEAM;
  } else {
    reason = TEAM_NOT_PERSONAL;
  }
  throw AppError::other(fmt::format("{}: {}", OTHER_SPACE, reason));
}

// Covers index and working-folder changes, including files inside untracked folders. Each entry
// contributes one path, taken from its head-to-index delta when present and otherwise from its
// index-to-workdir delta; the new name is preferred over the old. Non-UTF-8 paths are left out.
std::vector<std::string> worktree_status(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list = nullptr;
  check(git_status_list_new(&list, repo, &opts));
  GitPtr<git_status_list> held(list);
  std::vector<std::string> out;
  const std::size_t n = git_status_list_entrycount(list);
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(list, i);
    const git_diff_delta* delta =
        entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;
    if (delta == nullptr) continue;
    const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    if (path == nullptr || !core::is_valid_utf8(path)) continue;
    out.emplace_back(path);
  }
  return out;
}

namespace {

// Gives none when the file cannot be opened or a read error occurs.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Gives none when there is no HEAD, when any lookup fails, or when the path names something other
// than a blob.
std::optional<std::string> head_blob(git_repository* repo, const std::string& path) {
  auto head = internal::head_oid(repo);
  if (!head) return std::nullopt;
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &*head) != 0) return std::nullopt;
  GitPtr<git_commit> held_commit(commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return std::nullopt;
  GitPtr<git_tree> held_tree(tree);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) return std::nullopt;
  GitPtr<git_tree_entry> held_entry(entry);
  if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return std::nullopt;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, git_tree_entry_id(entry)) != 0) return std::nullopt;
  GitPtr<git_blob> held_blob(blob);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                     static_cast<std::size_t>(git_blob_rawsize(blob)));
}

// A missing member and a non-object value both compare as null.
nlohmann::json member_or_null(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nlohmann::json(nullptr) : *it;
}

// An unreadable working file does not count. A file absent from HEAD counts, and so does content
// that fails to parse on either side. Otherwise the file counts only when "name" or "app_version"
// differs, so a change to any other member is ignored.
bool machine_file_counts(git_repository* repo, const std::string& path) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return false;
  auto working = read_whole(fs::path(workdir) / path);
  if (!working) return false;
  auto committed = head_blob(repo, path);
  if (!committed) return true;
  nlohmann::json a = nlohmann::json::parse(*working, nullptr, false);
  nlohmann::json b = nlohmann::json::parse(*committed, nullptr, false);
  if (a.is_discarded() || b.is_discarded()) return true;
  for (const char* name : {"name", "app_version"})
    if (member_or_null(a, name) != member_or_null(b, name)) return true;
  return false;
}

}  // namespace

bool has_meaningful_changes(const std::vector<std::string>& paths, git_repository* repo) {
  for (const std::string& path : paths) {
    // The manifest alone never makes a change meaningful, and any path outside machines/ always
    // does.
    if (path == syncfmt::MANIFEST_FILE) continue;
    if (!std::string_view(path).starts_with("machines/")) return true;
    if (machine_file_counts(repo, path)) return true;
  }
  return false;
}

// Does nothing without paths or a HEAD. The forced checkout overwrites exactly the listed paths,
// because disabling pathspec matching takes each one literally.
void checkout_head(git_repository* repo, const std::vector<std::string>& paths) {
  if (paths.empty() || !internal::head_oid(repo)) return;
  std::vector<char*> specs;
  specs.reserve(paths.size());
  for (const std::string& p : paths) specs.push_back(const_cast<char*>(p.c_str()));
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  opts.paths = git_strarray{specs.data(), specs.size()};
  check(git_checkout_head(repo, &opts));
}

void write_file_text(const fs::path& path, std::string_view text) {
  // Truncates any earlier content. The second check after close catches write or flush failures
  // that the open did not reveal.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw AppError::io(fmt::format("could not write {}", path.string()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw AppError::io(fmt::format("could not write {}", path.string()));
}

// The file's only content is emptiness; it just has to exist.
void write_marker_file(const fs::path& path) {
  write_file_text(path, "");
}

}  // namespace orvu::gitsync
