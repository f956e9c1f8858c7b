/*
 * Leaving a team space starts at space_leave, which checks who is signed in, refuses the personal
 * space, reads the space name and git config and runs the host precheck. A remote that is not an
 * HTTP address goes to the shared-folder leave, which only marks the membership removed and is
 * never confirmed. An HTTP remote that includes documents goes to the git leave. That leave takes
 * the sync lock, repeats the checks, refuses while a leaving marker exists, and binds a
 * LeaveContext of closures for leave_by_host_list or leave_by_member_files. Only a confirmed git
 * leave takes the space's sync setup off this computer.
 */
#include "teams/leave.hpp"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/members.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/leave.hpp"
#include "hosts/renewal.hpp"
#include "hosts/token_store.hpp"
#include "teams/leave_marker.hpp"
#include "teams/membership.hpp"
#include "teams/space_texts.hpp"

namespace orvu::teams {

namespace fs = std::filesystem;
namespace texts = space_texts;

namespace {

// One space being left: the app data folder, its sync folder, the space id, the signed-in person's
// id and the team space name used in every message.
struct Space {
  fs::path app_dir;
  core::SpaceFolder folder;
  std::string id;
  std::string person;
  std::string name;
};

// What a leave body hands back to space_leave; shared_computer stays false unless
// take_off_computer ran and reported it.
struct BodyResult {
  std::vector<std::string> warnings;
  bool shared_computer = false;
  bool confirmed = false;
};

// Collects the string entries of the import report's "warnings" array; a run without an import
// report, without that key, or with a non-array value adds nothing, and non-string entries are
// skipped.
void import_warnings(const syncfmt::SyncRunReport& run, std::vector<std::string>& out) {
  if (!run.import) return;
  const auto it = run.import->find("warnings");
  if (it == run.import->end() || !it->is_array()) return;
  for (const auto& warning : *it)
    if (warning.is_string()) out.push_back(warning.get<std::string>());
}

// Runs the host precheck in one database step and reports through host_listed whether the host
// keeps the member list, which decides the leave path later; the return is the refusal text, or
// none to go on.
std::optional<std::string> refusal_of_checks(const Space& space, const hosts::GitConfig& config,
                                             bool& host_listed) {
  hosts::LeavePrecheck checks;
  db::run_with_database([&](const db::DbGuard& db) {
    hosts::leave_precheck(db, space.id, space.person, config.remote, checks);
  });
  host_listed = checks.host_listed;
  return checks.refusal;
}

// Names the host for messages from the remote address and host kind, falling back to a generic
// team git host text when the address matches no known team host.
std::string host_display_text(const hosts::GitConfig& config) {
  if (auto host = hosts::team_host_of_url(config.remote, config.host_kind))
    return hosts::team_host_name(*host);
  return texts::TEAM_GIT_HOST;
}

// A failure to remove the sync setup does not fail the leave: it becomes a LEAVE_DATA_LEFT warning
// with shared_computer false.
void take_off_computer(const Space& space, BodyResult& out) {
  try {
    out.shared_computer = hosts::remove_space_sync_setup(space.app_dir, space.id, space.person);
  } catch (const AppError& e) {
    out.shared_computer = false;
    out.warnings.push_back(fmt::format(texts::LEAVE_DATA_LEFT, space.name, e.display()));
  }
}

// A token is fetched up front only for an HTTP remote; for any other remote it stays empty.
BodyResult leave_git_space(const Space& space, const hosts::GitConfig& first_config,
                           shell::Shell* shell) {
  std::optional<std::string> token;
  if (hosts::is_http_url(first_config.remote))
    token = hosts::repo_token_refreshed(space.app_dir, first_config.remote);
  std::optional<core::SyncLockGuard> lock;
  try {
    // Failing to get the lock is reported as a sync already running, whatever the lock's own error
    // said.
    lock.emplace(core::sync_lock_acquire());
  } catch (const AppError&) {
    throw AppError::other(texts::LEAVE_SYNC_RUNNING);
  }
  bool host_listed = false;
  // The checks run again now that the lock is held, because state can change while waiting for it.
  if (auto refusal = refusal_of_checks(space, first_config, host_listed))
    throw AppError::other(*refusal);
  const fs::path marker = space.folder.dir / hosts::LEAVING_MARKER_FILE;
  // An existing marker refuses the leave: a marker naming no one or this person is this person's
  // own pending leave, otherwise someone else's.
  if (auto lines = hosts::read_text_file_opt(marker)) {
    if (!lines->second || *lines->second == space.person)
      throw AppError::other(fmt::format(texts::LEAVE_OWN_PENDING, space.name));
    throw AppError::other(fmt::format(texts::LEAVE_OTHER_PENDING, space.name));
  }
  // The config is read again under the lock; everything below uses this copy, and a token stored
  // for its remote takes the place of the refreshed one.
  const auto config = hosts::read_git_config(space.folder.dir);
  if (!config) throw AppError::other(fmt::format(texts::LEAVE_NO_LONGER_CONNECTED, space.name));
  if (hosts::is_http_url(config->remote))
    if (auto stored = hosts::stored_token_for_repo(space.app_dir, config->remote)) token = stored;

  LeaveContext context;
  context.sync_now = [&] {
    return gitsync::sync_space_now(space.app_dir, space.folder, space.id, *config, token, shell);
  };
  context.read_member_files = [&] {
    // The token goes out only to an address that passes the sync's own check.
    gitsync::check_sync_url(config->remote);
    return gitsync::read_member_files(space.folder.dir, *config, token);
  };
  // Writes the time and the person, each followed by a newline, which leave_marker_state later
  // reads as first and second line; errors from removing or creating are kept in ec and not
  // raised.
  context.set_marker = [&](const std::optional<std::string>& at) {
    std::error_code ec;
    if (!at) {
      fs::remove(marker, ec);
      return;
    }
    fs::create_directories(space.folder.dir, ec);
    std::ofstream(marker, std::ios::trunc) << *at << '\n' << space.person << '\n';
  };
  // A host that lists members decides membership itself, so its leave skips the marker and the
  // member files.
  const LeaveResult result =
      host_listed ? leave_by_host_list(context, space.id, space.person, space.name,
                                       host_display_text(*config))
                  : leave_by_member_files(context, space.id, space.person, space.name);
  BodyResult out{result.warnings, false, result.confirmed};
  if (out.confirmed) take_off_computer(space, out);
  return out;
}

BodyResult leave_shared_folder_space(const Space& space) {
  std::optional<core::SyncLockGuard> lock;
  try {
    lock.emplace(core::sync_lock_acquire());
  } catch (const AppError&) {
    throw AppError::other(texts::LEAVE_SYNC_RUNNING);
  }
  db::run_with_database([&](const db::DbGuard& db) {
    remove_space_member(db, space.id, space.person, core::now_iso());
  });
  BodyResult out;
  out.warnings.push_back(fmt::format(texts::LEAVE_SHARED_FOLDER, space.name));
  take_off_computer(space, out);
  // A shared-folder leave has no repository to confirm it, so it is reported unconfirmed even
  // after the setup comes off this computer.
  out.confirmed = false;
  return out;
}

// The first syncs of a member-file leave; the runs that succeeded are kept for their warnings.
void sync_first(const LeaveContext& context, const std::string& name,
                std::vector<syncfmt::SyncRunReport>& runs) {
  // Each failed sync is rethrown as LEAVE_FIRST_SYNC_FAILED, so no leave step runs after a failed
  // first sync.
  auto run_once = [&] {
    try {
      runs.push_back(context.sync_now());
    } catch (const AppError& e) {
      throw AppError::other(fmt::format(texts::LEAVE_FIRST_SYNC_FAILED, name, e.display()));
    }
  };
  run_once();
  // One extra run is allowed when the first recommends a pull; if the second also recommends one,
  // the team is still changing and the leave stops. For example: run one recommends a pull, run
  // two does not and pushed, so runs holds two reports.
  if (runs.back().pull_recommended) {
    run_once();
    if (runs.back().pull_recommended)
      throw AppError::other(fmt::format(texts::LEAVE_CHANGED_AGAIN, name));
  }
  if (!runs.back().pushed) throw AppError::other(fmt::format(texts::LEAVE_NOT_PUSHED, name));
}

}  // namespace

LeaveResult leave_by_member_files(const LeaveContext& context, const std::string& space_id,
                                  const std::string& user_id, const std::string& name) {
  std::vector<syncfmt::SyncRunReport> runs;
  sync_first(context, name, runs);
  // The owner check runs only after the first syncs, against the membership as they left it.
  if (auto refusal = db::run_with_database(
          [&](const db::DbGuard& db) { return last_owner_check(db, space_id, user_id); }))
    throw AppError::other(*refusal);

  const std::string now = core::now_iso();
  // The marker goes down before the row is marked removed, so an interrupted leave is left pending
  // rather than lost.
  context.set_marker(now);
  const MemberRow previous = db::run_with_database(
      [&](const db::DbGuard& db) { return remove_space_member(db, space_id, user_id, now); });
  // A row with no role counts as a plain member for the checks below.
  const std::string previous_role = previous.role.value_or("member");

  std::optional<std::string> run2_error;
  // Failures of the second sync and of the member-file read are kept, not thrown, so the removed
  // row and the marker can still be settled below.
  try {
    runs.push_back(context.sync_now());
  } catch (const AppError& e) {
    run2_error = e.display();
  }
  std::optional<std::vector<syncfmt::MemberFile>> files;
  std::optional<std::string> read_error;
  try {
    files = context.read_member_files();
  } catch (const AppError& e) {
    read_error = e.display();
  }
  // The member files could not be read, but the removal did reach the repository: the marker
  // stays, the row stays removed, and the leave is returned unconfirmed with the read error.
  if (!files && !run2_error && runs.back().pushed)
    return {{fmt::format(texts::LEAVE_UNCONFIRMED, name, *read_error, name)}, false};

  const syncfmt::MemberFile* mine = find_member_file(files ? &*files : nullptr, user_id);
  const bool removed = member_file_removed(mine);
  // The repository shows this person removed; that confirms the leave unless they were an owner
  // and the files show no other active owner.
  if (removed &&
      (previous_role != "owner" || !no_other_active_owner(files ? &*files : nullptr, user_id))) {
    context.set_marker(std::nullopt);
    LeaveResult result{{}, true};
    for (const auto& run : runs) import_warnings(run, result.warnings);
    return result;
  }
  const syncfmt::MemberFile* writable = member_file_can_write(mine);
  // The role written in the repository wins when it is an active owner or member; otherwise the
  // role from before the leave is restored.
  const std::string role = writable ? writable->role : previous_role;
  db::run_with_database(
      [&](const db::DbGuard& db) { reactivate_member(db, space_id, user_id, role, now); });
  context.set_marker(std::nullopt);
  // The repository did show the removal, but that would leave no active owner, so the leave is
  // undone.
  if (removed) throw AppError::other(fmt::format(texts::LEAVE_SAME_MOMENT, name));
  // The reason is the second sync's error when there was one, else the repository lacking the
  // removal when the files were read, else the read error.
  const std::string reason =
      run2_error ? *run2_error : (files ? std::string(texts::LEAVE_REPO_LACKS_IT) : *read_error);
  throw AppError::other(fmt::format(texts::LEAVE_DID_NOT_REACH, name, reason));
}

LeaveResult leave_by_host_list(const LeaveContext& context, const std::string& space_id,
                               const std::string& user_id, const std::string& name,
                               const std::string& host_text) {
  // No marker and no member-file read here: the leave is confirmed as soon as the row is marked
  // removed, with a warning that the host still lists the person.
  std::vector<syncfmt::SyncRunReport> runs;
  sync_first(context, name, runs);
  // The host keeps the team's member list: no last-member check here.
  const std::string now = core::now_iso();
  db::run_with_database(
      [&](const db::DbGuard& db) { remove_space_member(db, space_id, user_id, now); });
  LeaveResult result{{}, true};
  for (const auto& run : runs) import_warnings(run, result.warnings);
  result.warnings.push_back(fmt::format(texts::LEAVE_STILL_ON_HOST, host_text, name));
  return result;
}

LeaveOutcome space_leave(const gitsync::SpaceArgs& args, core::CallContext& call) {
  const auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  // The space guard's refusals pass through before any other check.
  db::space_guard(args.org_id);
  // The personal space is the one whose id equals the person's id.
  if (args.org_id == *person) throw AppError::other(texts::LEAVE_PERSONAL);
  Space space;
  space.app_dir = core::app_data_dir();
  space.folder = core::space_sync_dir(space.app_dir, args.org_id, true);
  space.id = args.org_id;
  space.person = *person;
  space.name =
      db::run_with_database([&](const db::DbGuard& db) { return team_space_name(db, space.id); });
  const auto config = hosts::read_git_config(space.folder.dir);
  if (!config) throw AppError::other(fmt::format(texts::LEAVE_NOT_CONNECTED, space.name));
  bool host_listed = false;
  if (auto refusal = refusal_of_checks(space, *config, host_listed))
    throw AppError::other(*refusal);

  BodyResult body;
  // A non-HTTP remote is a shared folder; an HTTP remote that leaves out documents cannot be left
  // from here.
  if (!hosts::is_http_url(config->remote))
    body = leave_shared_folder_space(space);
  else if (config->include.documents)
    body = leave_git_space(space, *config, call.shell);
  else
    throw AppError::other(fmt::format(texts::LEAVE_NO_MANUALS, space.name));
  return {space.id, space.name, std::move(body.warnings), body.shared_computer, body.confirmed};
}

}  // namespace orvu::teams
