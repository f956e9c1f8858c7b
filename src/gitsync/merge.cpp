/*
 * Brings a fetched commit into the local branch with libgit2. check_shared_history refuses a
 * fetched commit that has no merge base with HEAD, and names the person found in that commit's
 * message. merge_remote runs the merge analysis and then either does nothing, calls fast_forward
 * (a forced checkout followed by a branch move), or calls real_merge. real_merge merges, settles
 * every conflict on the remote's side, and commits with HEAD and the fetched commit as parents. If
 * any step of real_merge throws, abandon_merge clears the merge state and force-checks-out HEAD
 * before the error is rethrown.
 */
#include "gitsync/merge.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/safe_names.hpp"
#include "core/text.hpp"
#include "gitsync/fault_points.hpp"
#include "gitsync/internal/git.hpp"
#include "gitsync/engine_texts.hpp"
#include "syncfmt/target.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;
using internal::check;
using internal::GitPtr;

namespace {

std::string_view trim_blank(std::string_view text) {
  return core::trim_unicode_space(text);
}

// Reads the fetched commit's message. If it is valid UTF-8, at least 15 bytes long and starts with
// SYNC_PREFIX, the name is the text after the prefix up to the first ':', trimmed. For example,
// SYNC_PREFIX followed by " Ann : 3 records" gives "Ann". A missing commit, a null or short
// message, another prefix or an empty name all give ANOTHER_LAPTOP.
std::string who_started_over(git_repository* repo, const git_oid& fetched) {
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &fetched) != 0) return std::string(ANOTHER_LAPTOP);
  GitPtr<git_commit> held(commit);
  const char* raw = git_commit_message(commit);
  if (raw == nullptr) return std::string(ANOTHER_LAPTOP);
  const std::string_view message(raw);
  if (!core::is_valid_utf8(message) || message.size() < 15 || !message.starts_with(SYNC_PREFIX))
    return std::string(ANOTHER_LAPTOP);
  std::string_view rest = message.substr(SYNC_PREFIX.size());
  // With no ':' find returns npos, and substr(0, npos) keeps the whole rest.
  rest = rest.substr(0, rest.find(':'));
  const std::string_view who = trim_blank(rest);
  return who.empty() ? std::string(ANOTHER_LAPTOP) : std::string(who);
}

// path is the name the remote side is written under, preferring theirs. cleanup_path is the name
// removed from the index, preferring ours. their_id is meaningful only when theirs is true.
struct Conflict {
  std::string path;
  bool theirs = false;
  git_oid their_id{};
  std::string cleanup_path;  // local side, else remote, else ancestor
};

std::string entry_path(const git_index_entry* entry) {
  return entry && entry->path ? core::utf8_lossy(entry->path) : std::string();
}

// Back to HEAD whatever went wrong; failures here are ignored.
void abandon_merge(git_repository* repo, const std::vector<Conflict>& conflicts) {
  git_repository_state_cleanup(repo);
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) == 0) {
    GitPtr<git_index> held(index);
    for (const Conflict& c : conflicts) git_index_conflict_remove(index, c.cleanup_path.c_str());
    git_index_conflict_cleanup(index);
    git_index_write(index);
  }
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  git_checkout_head(repo, &opts);
}

// Produces one Conflict per conflicted path, in iterator order. Any iterator result other than
// GIT_ITEROVER is turned into an AppError by check.
std::vector<Conflict> collect_conflicts(git_index* index) {
  std::vector<Conflict> out;
  git_index_conflict_iterator* it = nullptr;
  check(git_index_conflict_iterator_new(&it, index));
  GitPtr<git_index_conflict_iterator> held(it);
  const git_index_entry* ancestor = nullptr;
  const git_index_entry* ours = nullptr;
  const git_index_entry* theirs = nullptr;
  int rc = 0;
  while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, it)) == 0) {
    Conflict c;
    c.path = entry_path(theirs ? theirs : ours ? ours : ancestor);
    c.cleanup_path = entry_path(ours ? ours : theirs ? theirs : ancestor);
    if (theirs) {
      c.theirs = true;
      c.their_id = theirs->id;
    }
    out.push_back(std::move(c));
  }
  if (rc != GIT_ITEROVER) check(rc);
  return out;
}

// Every path is validated before any file is touched, so one unsafe path throws with nothing
// written, and the caller then resets to HEAD. Each conflict is then removed from the index under
// cleanup_path, and also under path when the two differ. When the remote side exists, its blob is
// written and staged. Otherwise the working file is removed, with errors ignored, and nothing is
// staged, so the merged tree leaves the path out.
void settle_conflicts(git_repository* repo, git_index* index, const fs::path& workdir,
                      const std::vector<Conflict>& conflicts) {
  for (const Conflict& c : conflicts)
    if (!is_writable_conflict_path(c.path) || !is_writable_conflict_path(c.cleanup_path))
      throw AppError::other(fmt::format(fmt::runtime(UNSAFE_CONFLICT_PATH), c.path));
  syncfmt::FolderTarget target(workdir);
  bool first = true;
  for (const Conflict& c : conflicts) {
    check(git_index_conflict_remove(index, c.cleanup_path.c_str()));
    if (c.path != c.cleanup_path) git_index_conflict_remove(index, c.path.c_str());
    if (c.theirs) {
      git_blob* blob = nullptr;
      check(git_blob_lookup(&blob, repo, &c.their_id));
      GitPtr<git_blob> held(blob);
      const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                                   static_cast<std::size_t>(git_blob_rawsize(blob)));
      target.write_file(c.path, bytes);
      check(git_index_add_bypath(index, c.path.c_str()));
    } else {
      std::error_code ec;
      fs::remove(workdir / c.path, ec);
    }
    // The MidMerge fault point is reached exactly once, right after the first conflict is settled.
    if (first) reach_fault_point(FaultPoint::MidMerge);
    first = false;
  }
}

// Forcibly checks out the fetched tree, then moves the branch to it. If the ref lookup fails for
// any reason, the branch is created (force = 1), which covers an unborn branch. HEAD is then
// pointed at the branch. The reported conflict count is always 0.
MergeOutcome fast_forward(git_repository* repo, const git_oid& fetched, const std::string& ref) {
  git_commit* commit = nullptr;
  check(git_commit_lookup(&commit, repo, &fetched));
  GitPtr<git_commit> held(commit);
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  check(git_checkout_tree(repo, reinterpret_cast<const git_object*>(commit), &opts));
  git_reference* existing = nullptr;
  git_reference* moved = nullptr;
  if (git_reference_lookup(&existing, repo, ref.c_str()) != 0) {
    check(git_reference_create(&moved, repo, ref.c_str(), &fetched, 1,
                               std::string(BRANCH_FROM_REMOTE_MESSAGE).c_str()));
  } else {
    GitPtr<git_reference> held_existing(existing);
    check(git_reference_set_target(&moved, existing, &fetched,
                                   std::string(FAST_FORWARD_MESSAGE).c_str()));
  }
  // moved is only an output of the create or set call and is not used afterwards.
  git_reference_free(moved);
  check(git_repository_set_head(repo, ref.c_str()));
  return {"fast-forward", 0};
}

// conflicts is declared outside the try so that abandon_merge can remove exactly the paths
// collected so far. The checkout is a safe one that allows conflict markers. After settling, the
// index is written as a tree and committed onto "HEAD" with parents ours and theirs. The outcome
// carries the number of settled conflicts.
MergeOutcome real_merge(git_repository* repo, const git_annotated_commit* theirs,
                        const git_oid& fetched, const git_signature* signature) {
  std::vector<Conflict> conflicts;
  try {
    git_merge_options merge_opts = GIT_MERGE_OPTIONS_INIT;
    git_checkout_options checkout_opts = GIT_CHECKOUT_OPTIONS_INIT;
    checkout_opts.checkout_strategy =
        GIT_CHECKOUT_SAFE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_CONFLICT_STYLE_MERGE;
    const git_annotated_commit* heads[] = {theirs};
    check(git_merge(repo, heads, 1, &merge_opts, &checkout_opts));
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) throw AppError::other(std::string(NO_WORKING_TREE));
    git_index* index = nullptr;
    check(git_repository_index(&index, repo));
    GitPtr<git_index> held_index(index);
    if (git_index_has_conflicts(index)) {
      conflicts = collect_conflicts(index);
      settle_conflicts(repo, index, workdir, conflicts);
    }
    check(git_index_write(index));
    git_oid tree_id;
    check(git_index_write_tree(&tree_id, index));
    git_tree* tree = nullptr;
    check(git_tree_lookup(&tree, repo, &tree_id));
    GitPtr<git_tree> held_tree(tree);
    auto head = internal::head_oid(repo);
    if (!head) throw AppError::other(std::string(CANNOT_MERGE));
    git_commit* ours = nullptr;
    check(git_commit_lookup(&ours, repo, &*head));
    GitPtr<git_commit> held_ours(ours);
    git_commit* their_commit = nullptr;
    check(git_commit_lookup(&their_commit, repo, &fetched));
    GitPtr<git_commit> held_theirs(their_commit);
    const git_commit* parents[] = {ours, their_commit};
    git_oid merge_id;
    check(git_commit_create(&merge_id, repo, "HEAD", signature, signature, nullptr,
                            std::string(MERGE_MESSAGE).c_str(), tree, 2, parents));
    // Without this the repository would stay in the merging state after the commit.
    git_repository_state_cleanup(repo);
    return {"merge", conflicts.size()};
  } catch (...) {
    abandon_merge(repo, conflicts);
    throw;
  }
}

}  // namespace

// Splits on '/' and refuses any segment that is ".git" in any ASCII case, because OR-ing with 0x20
// lowercases the letters. For example, "a/.GIT/x" is refused, while ".gitx" (5 bytes) and "x.git"
// pass. After the last segment start becomes size + 1, which ends the loop.
bool is_writable_conflict_path(std::string_view path) {
  if (!core::is_safe_relative_path(path)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.size() == 4 && segment[0] == '.' && (segment[1] | 0x20) == 'g' &&
        (segment[2] | 0x20) == 'i' && (segment[3] | 0x20) == 't')
      return false;
    start = end + 1;
  }
  return true;
}

// Returns without a word when there is no HEAD, when the fetched id does not parse, when both ids
// are equal, or when any merge base exists. Only two unrelated histories throw.
void check_shared_history(git_repository* repo, std::string_view fetched) {
  const auto head = internal::head_oid(repo);
  if (!head) return;
  const auto theirs = internal::parse_oid(fetched);
  if (!theirs) return;
  if (git_oid_equal(&*head, &*theirs)) return;
  if (internal::merge_base_of(repo, *head, *theirs)) return;
  throw AppError::other(std::string(STARTED_OVER_FROM) + who_started_over(repo, *theirs));
}

// An unparseable id throws CANNOT_MERGE. The checks run in order: up to date first, then
// fast-forward (also when the analysis or the repository reports an unborn HEAD), then a normal
// merge. Any other analysis result throws.
MergeOutcome merge_remote(git_repository* repo, std::string_view fetched,
                          const hosts::GitConfig& config, const git_signature* signature) {
  const auto fetched_oid = internal::parse_oid(fetched);
  if (!fetched_oid) throw AppError::other(std::string(CANNOT_MERGE));
  git_annotated_commit* annotated = nullptr;
  check(git_annotated_commit_lookup(&annotated, repo, &*fetched_oid));
  GitPtr<git_annotated_commit> held(annotated);
  git_merge_analysis_t analysis{};
  git_merge_preference_t preference{};
  const git_annotated_commit* heads[] = {annotated};
  check(git_merge_analysis(&analysis, &preference, repo, heads, 1));
  const std::string ref = fmt::format("refs/heads/{}", config.branch);
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return {"none", 0};
  if ((analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) || (analysis & GIT_MERGE_ANALYSIS_UNBORN) ||
      git_repository_head_unborn(repo) == 1)
    return fast_forward(repo, *fetched_oid, ref);
  if (analysis & GIT_MERGE_ANALYSIS_NORMAL)
    return real_merge(repo, annotated, *fetched_oid, signature);
  throw AppError::other(std::string(CANNOT_MERGE));
}

}  // namespace orvu::gitsync
