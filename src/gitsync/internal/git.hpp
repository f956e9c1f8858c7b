// RAII holders for libgit2 objects and the one way a failed libgit2 call becomes an AppError.
// Only the files of this folder include libgit2's header.
//
// Thread safety: a holder belongs to the thread that uses the repository it came from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

#include "core/error.hpp"

namespace orvu::gitsync::internal {

struct GitFree {
  void operator()(git_repository* p) const noexcept { git_repository_free(p); }
  void operator()(git_remote* p) const noexcept { git_remote_free(p); }
  void operator()(git_reference* p) const noexcept { git_reference_free(p); }
  void operator()(git_commit* p) const noexcept { git_commit_free(p); }
  void operator()(git_tree* p) const noexcept { git_tree_free(p); }
  void operator()(git_tree_entry* p) const noexcept { git_tree_entry_free(p); }
  void operator()(git_blob* p) const noexcept { git_blob_free(p); }
  void operator()(git_index* p) const noexcept { git_index_free(p); }
  void operator()(git_signature* p) const noexcept { git_signature_free(p); }
  void operator()(git_status_list* p) const noexcept { git_status_list_free(p); }
  void operator()(git_annotated_commit* p) const noexcept { git_annotated_commit_free(p); }
  void operator()(git_diff* p) const noexcept { git_diff_free(p); }
  void operator()(git_object* p) const noexcept { git_object_free(p); }
  void operator()(git_index_conflict_iterator* p) const noexcept {
    git_index_conflict_iterator_free(p);
  }
  void operator()(git_config* p) const noexcept { git_config_free(p); }
};
template <class T>
using GitPtr = std::unique_ptr<T, GitFree>;

// The AppError of a failed call (code < 0) with the texts users see, from git_error_last().
AppError last_git_error(int code);
// Throws last_git_error(code) when code < 0.
inline void check(int code) {
  if (code < 0) throw last_git_error(code);
}

std::string oid_hex(const git_oid& oid);
std::optional<git_oid> parse_oid(std::string_view hex);

// HEAD's commit id, none for an unborn branch or any failure.
std::optional<git_oid> head_oid(git_repository* repo);
// The merge base of two commits; none when there is none or it cannot be computed.
std::optional<git_oid> merge_base_of(git_repository* repo, const git_oid& a, const git_oid& b);

GitPtr<git_repository> open_repository(const std::string& folder);
// core.symlinks=false and core.filemode=false: every repository the engine opens or makes.
void apply_repo_settings(git_repository* repo);

}  // namespace orvu::gitsync::internal
