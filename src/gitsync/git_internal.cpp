/*
 * Small libgit2 helpers: the last libgit2 error as an AppError, object ids to and from hex, HEAD
 * and a merge base as optional ids, and opening a repository with the engine's settings applied.
 */
#include "gitsync/internal/git.hpp"

#include "gitsync/transport.hpp"

namespace orvu::gitsync::internal {

AppError last_git_error(int code) {
  const git_error* e = git_error_last();
  // git_error_last may give null when nothing was recorded; the class then falls back to
  // GIT_ERROR_NONE and the message to a fixed text.
  const int klass = e ? e->klass : GIT_ERROR_NONE;
  const std::string message = e && e->message ? e->message : "unknown git error";
  return git_error_text(klass, code, message);
}

std::string oid_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  // Only the GIT_OID_HEXSZ characters are kept, without the terminating null git_oid_tostr writes.
  return std::string(buf, GIT_OID_HEXSZ);
}

std::optional<git_oid> parse_oid(std::string_view hex) {
  // Only a full-length id is accepted, and each character is checked as hex in either case before
  // libgit2 parses it.
  if (hex.size() != GIT_OID_HEXSZ) return std::nullopt;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return std::nullopt;
  git_oid oid;
  if (git_oid_fromstrn(&oid, hex.data(), hex.size()) != 0) return std::nullopt;
  return oid;
}

std::optional<git_oid> head_oid(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) != 0) return std::nullopt;
  // Frees the reference on every return path; the target id is copied out before that.
  GitPtr<git_reference> held(head);
  const git_oid* target = git_reference_target(head);
  // A symbolic reference has no direct target and gives none.
  if (target == nullptr) return std::nullopt;
  return *target;
}

std::optional<git_oid> merge_base_of(git_repository* repo, const git_oid& a, const git_oid& b) {
  git_oid base;
  if (git_merge_base(&base, repo, &a, &b) != 0) return std::nullopt;
  return base;
}

void apply_repo_settings(git_repository* repo) {
  git_config* config = nullptr;
  check(git_repository_config(&config, repo));
  GitPtr<git_config> held(config);
  // Written only when it differs: opening must not rewrite .git/config every time.
  for (const char* name : {"core.symlinks", "core.filemode"}) {
    int value = 1;
    // A missing setting fails the read and leaves value at 1, so it gets written; only a stored
    // false is skipped.
    if (git_config_get_bool(&value, config, name) == 0 && value == 0) continue;
    check(git_config_set_bool(config, name, 0));
  }
}

GitPtr<git_repository> open_repository(const std::string& folder) {
  git_repository* repo = nullptr;
  // NO_SEARCH: the folder itself must be the repository; parent folders are not searched.
  check(git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  GitPtr<git_repository> held(repo);
  // Applied after the holder owns the handle, so a throw here still frees the repository.
  apply_repo_settings(repo);
  return held;
}

}  // namespace orvu::gitsync::internal
