/*
 * Reads the team's member files from the remote branch and refreshes what the host says about the
 * team's members. read_member_files fetches into the space's working copy and parses each JSON
 * file directly under the fetched commit's members folder, skipping any it cannot read.
 * refresh_host_members asks the host for its people list unless a recent listing is recorded. It
 * records the listing under the job's database guard and fails when the host gives the signed-in
 * person no role.
 */
#include "gitsync/members.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "gitsync/cycle.hpp"
#include "gitsync/engine_texts.hpp"
#include "gitsync/internal/git.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/transport.hpp"
#include "hosts/addresses.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/team_spaces.hpp"
#include "syncfmt/description_files.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;
using internal::check;
using internal::GitPtr;

std::vector<syncfmt::MemberFile> read_member_files(const fs::path& space_dir,
                                                   const hosts::GitConfig& config,
                                                   const std::optional<std::string>& token) {
  const fs::path repo_dir = space_dir / hosts::REPO_DIR;
  git_repository* raw = nullptr;
  // The same steps as internal::open_repository, with the handle held before the settings are
  // applied.
  check(git_repository_open_ext(&raw, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  GitPtr<git_repository> repo(raw);
  internal::apply_repo_settings(raw);
  const auto fetched = fetch_remote_branch(raw, config, token);
  std::vector<syncfmt::MemberFile> out;
  // No fetched branch gives an empty list.
  if (!fetched) return out;
  const auto oid = internal::parse_oid(*fetched);
  git_commit* commit = nullptr;
  // The files are read from the fetched commit's tree, not from the working copy, so local changes
  // do not show in the list.
  check(git_commit_lookup(&commit, raw, &*oid));
  GitPtr<git_commit> held_commit(commit);
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, commit));
  GitPtr<git_tree> held_tree(tree);
  // Only the top-level members entry is looked at; without it the list is empty.
  const git_tree_entry* members = git_tree_entry_byname(tree, "members");
  if (members == nullptr) return out;
  git_object* object = nullptr;
  check(git_tree_entry_to_object(&object, raw, members));
  GitPtr<git_object> held_object(object);
  if (git_object_type(object) != GIT_OBJECT_TREE)
    throw AppError::other("the repository's members entry is not a folder");
  // After the type check the object is used as the tree it is.
  auto* folder = reinterpret_cast<git_tree*>(object);
  const std::size_t n = git_tree_entrycount(folder);
  for (std::size_t i = 0; i < n; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(folder, i);
    const char* name = git_tree_entry_name(entry);
    if (name == nullptr) continue;
    const std::string_view text(name);
    // Only names that are valid UTF-8, longer than four bytes and ending in ".json" are read.
    if (!core::is_valid_utf8(text) || text.size() <= 4 || !text.ends_with(".json")) continue;
    git_blob* blob = nullptr;
    // An entry that is no blob, such as a subfolder with a ".json" name, fails the lookup and is
    // skipped.
    if (git_blob_lookup(&blob, raw, git_tree_entry_id(entry)) != 0) continue;
    GitPtr<git_blob> held_blob(blob);
    // A file that does not parse is left out and the rest are still read.
    try {
      out.push_back(
          member_file_read(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                            static_cast<std::size_t>(git_blob_rawsize(blob)))));
    } catch (const std::exception&) {
    }
  }
  return out;
}

syncfmt::MemberFile member_file_read(std::string_view bytes) {
  return syncfmt::read_member_file(bytes);
}

std::optional<syncfmt::HostMembersReport> refresh_host_members(const SyncJob& job) {
  // Nothing is done for a space that is not a team space, an address of no known team host, or a
  // job without a token.
  if (!job.folder.is_team) return std::nullopt;
  const std::string kind = hosts::host_kind_text(job.config);
  const auto host = hosts::team_host_of_url(job.config.remote, kind);
  if (!host) return std::nullopt;
  if (!job.token) return std::nullopt;
  const auto person = core::registry_context();
  bool recent = false;
  // A listing recorded recently for this space and person means no new request is made.
  job.run_db([&](const db::DbGuard& db) {
    recent = hosts::host_members_recent(
        db, job.space_id,
        person ? std::optional<std::string_view>(*person) : std::optional<std::string_view>());
  });
  if (recent) return std::nullopt;
  hosts::HostPeople people;
  // A host that does not answer only logs a warning; the sync goes on without a report.
  try {
    people = hosts::list_host_people(*host, *job.token);
  } catch (const AppError& e) {
    log::warn(ENGINE_LOG_TARGET, "[sync] the host did not answer about members: {}", e.display());
    return std::nullopt;
  }
  // Unreachable and Other listing failures are logged and dropped; other failure kinds still go on
  // to be recorded.
  if (const auto* failure = std::get_if<hosts::HostAccessError>(&people.members);
      failure && (failure->kind == hosts::HostAccessError::Kind::Unreachable ||
                  failure->kind == hosts::HostAccessError::Kind::Other)) {
    log::warn(ENGINE_LOG_TARGET, "[sync] the host did not list the team: {}", failure->debug());
    return std::nullopt;
  }
  // The signed-in person's login and role text go into the report as the host gave them.
  syncfmt::HostMembersReport report;
  report.my_login = people.me.login;
  if (auto role = hosts::host_role_text(people.me.role)) report.my_role = std::string(*role);
  // The listing is written under the job's database guard, which fills the listed and stale
  // counts.
  job.run_db([&](const db::DbGuard& db) {
    const hosts::HostListing listing =
        hosts::team_spaces().record_host_members(db, job.space_id, person, people);
    report.listed = listing.listed;
    report.stale = listing.stale;
  });
  // Thrown after the listing is recorded, so the database keeps the host's answer even when the
  // person has no role there.
  if (!people.me.role)
    throw AppError::other(fmt::format(fmt::runtime(NOT_LISTED_TEXT),
                                      hosts::repo_display_name(*host),
                                      hosts::team_host_name(*host)));
  return report;
}

}  // namespace orvu::gitsync
