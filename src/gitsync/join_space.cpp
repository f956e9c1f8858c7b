/*
 * Joins a team space from a repository address. git_sync_join_space normalises and checks the
 * address, takes a pending GitHub sign-in or a token, and asks the host about the repository and
 * the person's role. It then fetches the branch into a uniquely named staging folder that
 * RemovedOnExit deletes on every exit. The fetched space file and member file settle the space id
 * and the person's role and join time. install_space_folder moves the staged repository into place
 * and save_team_membership records the organization and membership in one transaction; a folder
 * already tied to the same repository only has its membership saved.
 */
#include "gitsync/join_space.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "core/safe_names.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/members.hpp"
#include "gitsync/merge.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/repo_checks.hpp"
#include "gitsync/transport.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/git_config.hpp"
#include "hosts/github_signin.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/refusal.hpp"
#include "hosts/settings.hpp"
#include "hosts/token_store.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/layout.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/source.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;
namespace t = connect_texts;

namespace {

// None for a missing or all-whitespace text, otherwise the trimmed text, so a pasted token with
// spaces around it still works.
std::optional<std::string> nonempty_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares only the first prefix.size() bytes, both lower-cased as ASCII; shorter text never
// matches.
bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         core::ascii_lower(text.substr(0, prefix.size())) == core::ascii_lower(prefix);
}

// GitHub web addresses are kept with the plain lower-case prefix; the rest stays as typed.
std::string normalised_address(std::string_view typed) {
  std::string_view address = core::trim_unicode_space(typed);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  const std::string host = hosts::github_web_host();
  const std::string plain = "https://" + host + "/";
  for (const std::string& prefix : {"https://www." + host + "/", plain})
    if (starts_with_ascii_case(address, prefix))
      return core::ascii_lower(plain) + std::string(address.substr(prefix.size()));
  return std::string(address);
}

struct StagedRepository {
  syncfmt::SpaceFile space;
  std::optional<syncfmt::MemberFile> member;
};

// Fetches the branch into the staging folder and reads which space it holds and the person's
// member file.
StagedRepository fetch_staged(const fs::path& repo_dir, std::string_view person,
                              const hosts::GitConfig& config,
                              const std::optional<std::string>& token) {
  // The staging repository is opened or created on branch main, and origin is pointed at the
  // configured address.
  Repository repo = open_or_init_repo(repo_dir, "main");
  ensure_origin_remote(repo.get(), config.remote);
  Signature signature = sync_signature(config);
  const auto fetched = fetch_remote_branch(repo.get(), config, token);
  // No branch fetched means the repository is empty and cannot be joined.
  if (!fetched) throw AppError::other(std::string(t::TEAM_REPO_EMPTY));
  merge_remote(repo.get(), *fetched, config, signature.get());
  const syncimport::Source source(repo_dir);
  auto space = syncimport::read_space_file(source);
  // Without a readable space file the repository does not hold a team space.
  if (!space) throw AppError::other(std::string(t::NOT_A_TEAM_REPO));
  StagedRepository staged{std::move(*space), std::nullopt};
  // A member file that is missing or unreadable leaves member empty, and the join goes on with the
  // default role.
  if (auto bytes = source.try_read(syncfmt::member_path(person))) {
    try {
      staged.member = member_file_read(*bytes);
    } catch (const std::exception&) {
    }
  }
  return staged;
}

struct MemberRow {
  std::string status;
  std::optional<std::string> left_at;
  std::string joined_at;
};

// The person's existing membership row; no row and any database error both give none.
std::optional<MemberRow> space_member_row(std::string_view space_id, std::string_view person) {
  return db::run_with_database([&](const db::DbGuard& db) -> std::optional<MemberRow> {
    try {
      db::Statement st(db,
                       "SELECT status, left_at, joined_at FROM space_members WHERE space_id = ?1 "
                       "AND user_id = ?2");
      st.bind_all(space_id, person);
      if (!st.step()) return std::nullopt;
      return MemberRow{st.column_text(0), st.column_optional_text(1), st.column_text(2)};
    } catch (const AppError&) {
      return std::nullopt;
    }
  });
}

// The kind of the organization with this id; none for no row, a NULL kind or a database error.
std::optional<std::string> organization_kind(std::string_view space_id) {
  return db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::string> {
    try {
      db::Statement st(db, "SELECT kind FROM organizations WHERE id = ?1");
      st.bind(1, space_id);
      if (!st.step()) return std::nullopt;
      return st.column_optional_text(0);
    } catch (const AppError&) {
      return std::nullopt;
    }
  });
}

// An unparsable time counts as 0, earlier than any real time.
std::int64_t ms_or_zero(std::string_view text) {
  return core::parse_time_ms(text).value_or(0);
}

// Only these two roles are taken from a member file; anything else falls back to "member".
bool holds_role(const syncfmt::MemberFile& m) {
  return m.role == "owner" || m.role == "member";
}

struct RoleAndJoin {
  std::string role;
  std::string joined_at;
};

// Someone who left comes back as a member, later than their departure, unless the repository's
// member file shows them active again since.
RoleAndJoin role_and_join_time(const std::optional<MemberRow>& r,
                               const std::optional<syncfmt::MemberFile>& m,
                               const std::string& now) {
  // Departure times from both the database row and the member file, for each that is not active
  // and has left_at set.
  std::vector<std::string> departures;
  if (r && r->status != "active" && r->left_at) departures.push_back(*r->left_at);
  if (m && m->status != "active" && m->left_at) departures.push_back(*m->left_at);
  // True even when neither source recorded a left_at.
  const bool left_before = (r && r->status != "active") || (m && m->status != "active");
  // The file's membership counts only when it is active with a known role and joined after every
  // departure: joined 10:00 and left 11:00 gives joined <= left, so the file is ignored.
  bool m_counts = m && m->status == "active" && holds_role(*m);
  for (const std::string& d : departures)
    if (m_counts && ms_or_zero(m->joined_at) <= ms_or_zero(d)) m_counts = false;
  if (m_counts) return {m->role, m->joined_at};
  // After a departure the person comes back as a member, at the time core::time_after_all gives
  // from now and the departures.
  if (left_before) return {"member", core::time_after_all(now, departures)};
  // Otherwise the join time is taken from the member file, then the row, then now; the role comes
  // from the file only when it is owner or member.
  const std::string joined = m ? m->joined_at : r ? r->joined_at : now;
  return {m && holds_role(*m) ? m->role : "member", joined};
}

struct Membership {
  std::string person;
  // Points into the StagedRepository, which must outlive this record.
  const syncfmt::SpaceFile* space = nullptr;
  RoleAndJoin role;
  std::string display_name;
  std::optional<std::string> login;
};

void save_team_membership(const Membership& m) {
  // If the signed-in person is no longer the one the join started for, nothing is written.
  const auto now_person = core::registry_context();
  if (!now_person || *now_person != m.person)
    throw AppError::other(std::string(t::ACCOUNT_CHANGED));
  db::run_with_database([&](const db::DbGuard& db) {
    db::Transaction tx(db);
    // An existing organization with this id is left as it is; a new one takes the space id as its
    // slug.
    db::Statement(db,
                  "INSERT INTO organizations (id, name, slug, kind, created_at) VALUES (?1, ?2, "
                  "?1, 'team', ?3) ON CONFLICT(id) DO NOTHING")
        .bind_all(m.space->space_id, m.space->name, m.space->created_at)
        .run();
    const std::string updated_at = db::member_updated_at(db, m.space->space_id, m.person);
    // An existing row is made active again with left_at cleared; github_login keeps its old value
    // when no login is given.
    db::Statement(
        db,
        "INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
        "updated_at, github_login, left_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?7, NULL) "
        "ON CONFLICT(space_id, user_id) DO UPDATE SET status = 'active', role = excluded.role, "
        "display_name = excluded.display_name, updated_at = excluded.updated_at, github_login = "
        "COALESCE(excluded.github_login, space_members.github_login), joined_at = "
        "excluded.joined_at, left_at = NULL")
        .bind_all(m.space->space_id, m.person, m.role.role,
                  std::string(core::trim_unicode_space(m.display_name)), m.role.joined_at,
                  updated_at, m.login)
        .run();
    // Rows of space_host_me for this space and person are deleted in the same transaction as the
    // membership update.
    db::Statement(db, "DELETE FROM space_host_me WHERE space_id = ?1 AND user_id = ?2")
        .bind_all(m.space->space_id, m.person)
        .run();
    tx.commit();
  });
}

// The host must still list the signed-in account on the repository; an unreachable host or an
// unexpected answer does not stop the join.
void host_role_check(std::string_view address, std::string_view kind, const std::string& token) {
  // Addresses that are no known team host are not checked.
  const auto host = hosts::team_host_of_url(address, kind);
  if (!host) return;
  const auto answer = hosts::host_own_role(*host, token);
  if (const auto* account = std::get_if<hosts::HostAccount>(&answer)) {
    // An account with no role means the host no longer lists the person on the repository.
    if (!account->role)
      throw AppError::other(fmt::format(t::NO_LONGER_LISTED, hosts::repo_display_name(*host),
                                        hosts::team_host_name(*host)));
    return;
  }
  const auto& failure = std::get<hosts::HostAccessError>(answer);
  using Kind = hosts::HostAccessError::Kind;
  // Only NoAccess and SignedOut stop the join; every other failure kind is let through.
  if (failure.kind == Kind::NoAccess || failure.kind == Kind::SignedOut)
    throw hosts::host_access_error_text(failure);
}

// The git user name a host expects beside a token.
std::string git_user_for(std::string_view kind, const std::optional<std::string>& login) {
  // GitHub takes the account login, or "git" when it is unknown; GitLab takes "oauth2"; any other
  // host "git".
  if (kind == "github") return login.value_or("git");
  if (kind == "gitlab") return "oauth2";
  return "git";
}

// Removes its folder on destruction, errors ignored, whether the scope ends by return or by
// exception.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemovedOnExit() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;

 private:
  fs::path path_;
};

// The staged repository becomes the space's working copy, beside a new git.json.
void install_space_folder(const fs::path& staged_repo, const core::SpaceFolder& folder,
                          const hosts::GitConfig& config, const Membership& membership) {
  // Any old working copy is removed first, its error ignored, so the rename lands where nothing
  // is.
  const fs::path repo = folder.dir / hosts::REPO_DIR;
  std::error_code ec;
  fs::remove_all(repo, ec);
  ec.clear();
  fs::create_directories(folder.dir, ec);
  if (!ec) fs::rename(staged_repo, repo, ec);
  // A failure to create the folder or to rename throws CANNOT_KEEP_REPO with the system's message.
  if (ec) throw AppError::other(fmt::format(t::CANNOT_KEEP_REPO, ec.message()));
  try {
    // The no-base marker is written best-effort; a failure there does not stop the install.
    write_marker_file(folder.dir / "no-base");
  } catch (const AppError&) {
  }
  try {
    hosts::git_sync_write_config(folder.dir, config);
    save_team_membership(membership);
  } catch (...) {
    hosts::clear_space_sync_folder(folder.dir);
    throw;
  }
}

}  // namespace

bool has_plain_server_name(std::string_view address) {
  if (!starts_with_ascii_case(address, "https://")) return false;
  std::string_view rest = address.substr(8);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string name = core::ascii_lower(rest);
  if (name.ends_with(":443")) name.resize(name.size() - 4);
  if (name.empty()) return false;
  // Any byte at or above 0x80 rejects the name.
  for (unsigned char c : name)
    if (c >= 0x80) return false;
  return true;
}

std::string git_sync_join_space(const JoinSpaceArgs& args, core::CallContext& call) {
  const auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  const fs::path app_dir = core::app_data_dir();
  const std::string address = normalised_address(args.remote);
  if (address.empty()) throw AppError::other(std::string(t::PASTE_TEAM_ADDRESS));
  // The address must pass the HTTPS check and name its server in plain ASCII before any token is
  // stored or looked up.
  https_remote_check(address);
  if (!has_plain_server_name(address)) throw AppError::other(std::string(t::LOOK_ALIKE_SERVER));
  const std::string guessed = hosts::host_kind_of(address);

  if (guessed == "github") {
    std::optional<hosts::PendingSignIn> pending;
    {
      // A GitHub sign-in waiting in the shared slot is moved out and the slot emptied under its
      // lock; it is then stored for this address and earlier unconfirmed refusals are reset.
      auto slot = hosts::signin_mutex_lock();
      pending = std::move(*slot);
      slot->reset();
    }
    if (pending) {
      hosts::store_signin(address, pending->signin);
      hosts::reset_unconfirmed_refusals();
      hosts::connected_space_for_repo(app_dir, address);
    }
  }
  // A token typed with the join is stored for the address and used; otherwise the stored one,
  // renewed if due, is looked up.
  std::optional<std::string> token = nonempty_text(args.token);
  if (token)
    store_repo_token(address, *token);
  else
    token = repo_token_for_command(app_dir, address);
  if (!token)
    throw AppError::other(
        std::string(guessed == "github" ? t::SIGN_IN_WITH_GITHUB : t::ENTER_TOKEN));

  // From here on the kind returned by team_host_check is used, not the guess from the address.
  const std::string kind = team_host_check(address, guessed, token);
  const RepoVisibility visibility = repo_visibility_check(address, token);
  // A verdict of 1 stops the join with the check's note; other values let it go on.
  if (visibility.verdict == 1) throw AppError::other(visibility.note);
  host_role_check(address, kind, *token);
  std::optional<std::string> login;
  if (kind == "github") login = hosts::github_account_login(*token).login;

  const hosts::GitConfig config =
      fresh_repo_config(app_dir, address, git_user_for(kind, login), kind);

  // A new UUID in the name keeps concurrent joins from sharing a staging folder.
  const fs::path staging = app_dir / core::SYNC_DIR_NAME / core::TEAM_SPACES_DIR_NAME /
                           (std::string(t::JOIN_STAGING_PREFIX) + core::new_uuid_v4());
  // Declared before the fetch so the staging folder goes on every exit, including after the
  // install has moved the repository out of it.
  const RemovedOnExit cleanup(staging);
  const fs::path staged_repo = staging / hosts::REPO_DIR;
  // The token goes only to an address the sync paths accept.
  check_sync_url(address);
  // Failures other than AppError come back wrapped in JOIN_TASK_FAILED text.
  const StagedRepository staged = await_blocking_result(
      t::JOIN_TASK_FAILED, [&] { return fetch_staged(staged_repo, *person, config, token); });
  const std::string& space_id = staged.space.space_id;
  // The space id must be a UUID and must differ from the person's own id.
  if (!core::is_uuid(space_id) || space_id == *person)
    throw AppError::other(std::string(t::UNUSABLE_SPACE));
  const syncimport::Source tree(staged_repo);
  // The manifest is checked through a reader over the staged files.
  check_repo_manifest([&](std::string_view path) { return tree.read(path); }, space_id, true);
  // A space id that names a personal organization here cannot be joined.
  if (organization_kind(space_id) == "personal")
    throw AppError::other(std::string(t::UNUSABLE_SPACE));
  const core::SpaceFolder folder = core::space_sync_dir(app_dir, space_id, true);
  const std::string now = core::now_iso();
  const Membership membership{
      *person, &staged.space,
      role_and_join_time(space_member_row(space_id, *person), staged.member, now),
      args.display_name, login};

  JoinOutcome outcome;
  // No git.json yet: install and run the first sync with "add". The same repository already: only
  // the membership is saved and the outcome stays default. Any other repository: refused.
  if (const auto existing = hosts::read_git_config(folder.dir); !existing) {
    install_space_folder(staged_repo, folder, config, membership);
    outcome = connect_sync_step(call.shell, space_id, config, std::string("add"), true);
  } else if (hosts::same_repository(existing->remote, address)) {
    save_team_membership(membership);
  } else {
    throw AppError::other(std::string(t::OTHER_REPO_ALREADY));
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["space_id"] = space_id;
  answer["name"] = staged.space.name;
  answer["outcome"] = join_outcome_json(outcome);
  return json_text(answer);
}

}  // namespace orvu::gitsync
