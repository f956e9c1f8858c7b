/*
 * Connects a space to a private GitHub repository of the signed-in account. The account comes from
 * a pending sign-in, which is stored and consumed here, or else from the stored token with its
 * login fetched from GitHub. The repository is looked up by name and created when the lookup does
 * not succeed. Its clone address is accepted only in GitHub's owner/repository form. Then a fresh
 * git.json replaces the old one, a team space records the login on its member row, and the connect
 * step runs the first sync.
 */
#include "teams/github_connect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/frame.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/git_config.hpp"
#include "hosts/github_signin.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/http.hpp"
#include "hosts/refusal.hpp"
#include "hosts/settings.hpp"
#include "hosts/token_store.hpp"
#include "teams/host_calls.hpp"
#include "teams/host_texts.hpp"
#include "teams/members_stamp.hpp"
#include "teams/repo_names.hpp"

namespace orvu::teams {

namespace t = host_texts;

namespace {

struct Account {
  std::string token;
  std::string login;
};

// The pending sign-in (kept first) or the stored one with its login.
Account github_account(const std::filesystem::path& app_dir) {
  // Swapping empties the shared slot, so a pending sign-in is consumed once. The mutex is held
  // only for the swap, not for the storing and network calls below.
  std::optional<hosts::PendingSignIn> pending;
  {
    auto slot = hosts::signin_mutex_lock();
    pending.swap(*slot);
  }
  Account account;
  if (pending) {
    // The pending sign-in becomes the stored account sign-in, and unconfirmed refusals are reset
    // before its token is used.
    hosts::store_signin(hosts::github_account_key(), pending->signin);
    hosts::reset_unconfirmed_refusals();
    hosts::connected_space_for_repo(app_dir, hosts::github_account_key());
    account = {pending->signin.token, pending->login};
  } else {
    // Without a pending sign-in the stored token is used and its login is asked of GitHub. A
    // failed login lookup surfaces that lookup's own error text.
    auto token = gitsync::repo_token_for_command(app_dir, hosts::github_account_key());
    if (!token) throw AppError::other(t::GITHUB_SIGN_IN_FIRST);
    const hosts::AccountLogin login = hosts::github_account_login(*token);
    if (!login.login) throw AppError::other(login.error);
    account = {std::move(*token), *login.login};
  }
  // The login goes into a request path and git.json: only a name of GitHub's own form.
  auto checked = github_login_check(account.login);
  // The check must hand the login back unchanged. A login it would alter is refused just like one
  // it rejects.
  if (!checked || *checked != account.login) throw AppError::other(t::GITHUB_NO_LOGIN);
  return account;
}

// Prefers the first message in errors, then the top-level message, and falls back to a generic
// text.
std::string creation_refusal(const nlohmann::json& answer) {
  const nlohmann::json& errors = member(answer, "errors");
  if (errors.is_array() && !errors.empty()) {
    const nlohmann::json& first = member(errors.front(), "message");
    if (first.is_string()) return first.get<std::string>();
  }
  const nlohmann::json& message = member(answer, "message");
  if (message.is_string()) return message.get<std::string>();
  return t::UNKNOWN_ERROR;
}

// The clone address of GitHub's answer, only when it names a repository on GitHub's own web
// host: the account token goes with it to every later sync.
std::string clone_url_of(const nlohmann::json& answer) {
  const nlohmann::json& url = member(answer, "clone_url");
  if (!url.is_string() || url.get_ref<const std::string&>().empty())
    throw AppError::other(t::GITHUB_NO_CLONE_URL);
  const std::string& text = url.get_ref<const std::string&>();
  const auto owner_repo = hosts::github_owner_repo(text);
  // The owner must pass the login check unchanged and the repository name must be valid, or the
  // address is refused.
  if (!owner_repo || github_login_check(owner_repo->first) != owner_repo->first ||
      !valid_repo_name(owner_repo->second))
    throw AppError::other(t::GITHUB_NO_CLONE_URL);
  return text;
}

std::string find_or_create_repository(const std::string& login, const std::string& name,
                                      const std::string& token, bool is_team) {
  const hosts::HttpClient client = hosts::host_http_client();
  const std::string api = hosts::github_api_base();
  HostCall lookup{
      HostApi::GitHub,
      "GET",
      api + "/repos/" + hosts::encode_path_segment(login) + "/" + hosts::encode_path_segment(name),
      token,
      std::nullopt,
      t::GITHUB_UNREACHABLE};
  const hosts::HttpResponse found = send_host_call(client, lookup);
  // Any successful lookup means the repository exists. Any other status, not only 404, leads to a
  // creation attempt.
  if (is_success(found.status)) {
    const hosts::AnswerJson answer = hosts::read_answer_json(found.body);
    if (!answer.value) throw AppError::other(fmt::format(t::GITHUB_UNREADABLE, answer.error));
    // An existing repository is used only when private is exactly true. A missing or non-boolean
    // field is refused as public.
    if (member(*answer.value, "private") != nlohmann::json(true))
      throw AppError::other(fmt::format(t::GITHUB_REPO_PUBLIC, name));
    return clone_url_of(*answer.value);
  }
  // The repository is created empty (auto_init false) with issues, projects and wiki turned off.
  // The description tells team spaces from personal ones.
  const nlohmann::json body = {
      {"name", name},
      {"private", true},
      {"description", is_team ? t::TEAM_DESCRIPTION : t::PERSONAL_DESCRIPTION},
      {"auto_init", false},
      {"has_issues", false},
      {"has_projects", false},
      {"has_wiki", false}};
  HostCall create{HostApi::GitHub, "POST", api + "/user/repos", token, body, t::GITHUB_UNREACHABLE};
  const hosts::HttpResponse made = send_host_call(client, create);
  // The body is parsed even on failure so the refusal text can be quoted with the status.
  const nlohmann::json answer = hosts::answer_json_or_null(made.body);
  if (!is_success(made.status))
    throw AppError::other(
        fmt::format(t::GITHUB_NOT_CREATED, made.status, creation_refusal(answer)));
  return clone_url_of(answer);
}

}  // namespace

std::string git_sync_github_connect(const GithubConnectArgs& args, core::CallContext& call) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const Account account = github_account(app_dir);
  // A given repo_name wins. Otherwise a team space gets a name derived from its id, and a personal
  // space gets the fixed personal name.
  const std::string name =
      args.repo_name ? *args.repo_name
                     : (folder.is_team ? team_repo_name(folder.space_id) : t::PERSONAL_REPO);
  if (!valid_repo_name(name)) throw AppError::other(t::BAD_REPO_NAME);
  const std::string clone_url =
      find_or_create_repository(account.login, name, account.token, folder.is_team);

  hosts::GitConfig config = gitsync::fresh_repo_config(app_dir, clone_url, account.login, "github");
  // A token typed earlier for this very repository would stand in for the account's sign-in.
  hosts::repo_token_delete(clone_url);
  hosts::git_sync_write_config(folder.dir, config);
  // Only team spaces have a member row to carry the login.
  if (folder.is_team) set_member_github_login(folder.space_id, account.login);
  const gitsync::JoinOutcome outcome =
      gitsync::connect_sync_step(call.shell, args.org_id, config, args.join, true);
  return gitsync::json_text(gitsync::join_outcome_json(outcome));
}

void set_member_github_login(std::string_view space_id, std::string_view login) {
  const auto person = core::registry_context();
  if (!person) return;
  // Any AppError is swallowed, so a failure to record the login never fails the connect that
  // called it.
  try {
    db::run_with_database([&](const db::DbGuard& db) {
      // The stamp for updated_at comes from member_updated_at for this member.
      const std::string stamp = member_updated_at(db, space_id, *person);
      db::Statement update(db,
                           "UPDATE space_members SET github_login = ?1, updated_at = ?2 WHERE "
                           "space_id = ?3 AND user_id = ?4 AND github_login IS NOT ?1");
      update.bind_all(login, stamp, space_id, *person).run();
    });
  } catch (const AppError&) {
  }
}

}  // namespace orvu::teams
