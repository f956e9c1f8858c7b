/*
 * Manages who can reach a team space's GitHub repository. It invites a login, lists and cancels
 * sent invitations, takes access back, and lists and accepts invitations the signed-in account
 * received. Owner commands check ownership first, then resolve the repository from the space's
 * git.json remote and the stored account token. Every request goes through one helper that tags it
 * as GitHub with a common unreachable text, and each HTTP status is mapped to a result or an error
 * text. Received invitations are kept only for well-formed team repositories, because their names
 * become clone addresses.
 */
#include "teams/github_people.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "gitsync/frame.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/http.hpp"
#include "hosts/settings.hpp"
#include "teams/host_calls.hpp"
#include "teams/host_texts.hpp"
#include "teams/members_stamp.hpp"
#include "teams/repo_names.hpp"

namespace orvu::teams {

namespace t = host_texts;

namespace {

std::string text_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Only unsigned JSON numbers count as ids. An entry whose id is negative, fractional, a string or
// missing is skipped.
std::optional<std::uint64_t> invitation_id(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// Only an explicit true marks expiry, so a missing or non-boolean field keeps the invitation.
bool expired(const nlohmann::json& element) {
  return member(element, "expired") == nlohmann::json(true);
}

[[noreturn]] void signed_out() {
  throw AppError::other(t::GITHUB_SIGNED_OUT);
}

// Returns the checker's form of the login, and that form is what gets sent to GitHub.
std::string checked_login(std::string_view typed) {
  auto login = github_login_check(typed);
  if (!login) throw AppError::other(t::NOT_A_GITHUB_LOGIN);
  return *login;
}

struct SpaceRepository {
  std::string owner;
  std::string repo;
  std::string token;
  std::string full() const { return owner + "/" + repo; }
  // Owner and repository are encoded as path segments, but rest is appended as given. Callers
  // therefore encode any segment they put in rest.
  std::string api_path(std::string_view rest) const {
    return hosts::github_api_base() + "/repos/" + hosts::encode_path_segment(owner) + "/" +
           hosts::encode_path_segment(repo) + std::string(rest);
  }
};

std::string account_token(const std::filesystem::path& app_dir) {
  auto token = gitsync::repo_token_for_command(app_dir, hosts::github_account_key());
  if (!token) throw AppError::other(t::GITHUB_SIGN_IN_FIRST_PERIOD);
  return std::move(*token);
}

// Fails in this order: not a team space, no git.json, a remote not on GitHub, and only then a
// missing account token.
SpaceRepository github_space_repository(std::string_view space_id) {
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, space_id);
  if (!folder.is_team) throw AppError::other(t::ONLY_TEAM_INVITES);
  const auto config = hosts::read_git_config(folder.dir);
  if (!config) throw AppError::other(t::CONNECT_GITHUB_FIRST);
  const auto owner_repo = hosts::github_owner_repo(config->remote);
  if (!owner_repo) throw AppError::other(t::NOT_ON_GITHUB);
  return {owner_repo->first, owner_repo->second, account_token(app_dir)};
}

hosts::HttpResponse github_call(const hosts::HttpClient& client, std::string method,
                                std::string url, std::string_view token,
                                std::optional<nlohmann::json> body = std::nullopt) {
  return send_host_call(client, {HostApi::GitHub, std::move(method), std::move(url), token,
                                 std::move(body), t::GITHUB_UNREACHABLE});
}

// Both an unreadable body and a body that is not a JSON array raise the unreadable error.
nlohmann::json github_json_list(std::string_view body) {
  const hosts::AnswerJson answer = hosts::read_answer_json(body);
  if (!answer.value) throw AppError::other(fmt::format(t::GITHUB_UNREADABLE, answer.error));
  if (!answer.value->is_array())
    throw AppError::other(fmt::format(t::GITHUB_UNREADABLE, t::NOT_A_LIST));
  return *answer.value;
}

std::vector<SentInvitation> repository_invitations(const hosts::HttpClient& client,
                                                   const SpaceRepository& space) {
  // One request with per_page=100, so at most one page of invitations is read.
  const hosts::HttpResponse answer =
      github_call(client, "GET", space.api_path("/invitations?per_page=100"), space.token);
  // 401 means the stored sign-in is no longer accepted. Any other non-200 status quotes the
  // status.
  if (answer.status == 401) signed_out();
  if (answer.status != 200) throw AppError::other(fmt::format(t::GITHUB_NOT_LISTED, answer.status));
  std::vector<SentInvitation> out;
  for (const nlohmann::json& element : github_json_list(answer.body)) {
    const auto id = invitation_id(member(element, "id"));
    const nlohmann::json& login = member(member(element, "invitee"), "login");
    // Entries without an unsigned id or an invitee login, and expired ones, are left out.
    if (!id || !login.is_string() || expired(element)) continue;
    out.push_back({*id, login.get<std::string>(), text_or_empty(member(element, "created_at"))});
  }
  return out;
}

std::vector<ReceivedInvitation> my_open_invitations(const hosts::HttpClient& client,
                                                    std::string_view token) {
  const hosts::HttpResponse answer = github_call(
      client, "GET", hosts::github_api_base() + "/user/repository_invitations?per_page=100", token);
  if (answer.status == 401) signed_out();
  if (answer.status != 200)
    throw AppError::other(fmt::format(t::GITHUB_MINE_NOT_LISTED, answer.status));
  return received_invitations(github_json_list(answer.body));
}

// Joins every string error message with "; " and falls back to the top-level message. The result
// is empty when neither exists.
std::string invite_detail(const nlohmann::json& answer) {
  std::string detail;
  const nlohmann::json& errors = member(answer, "errors");
  if (errors.is_array()) {
    for (const nlohmann::json& error : errors) {
      const nlohmann::json& message = member(error, "message");
      if (!message.is_string()) continue;
      if (!detail.empty()) detail += "; ";
      detail += message.get<std::string>();
    }
  }
  if (detail.empty()) detail = text_or_empty(member(answer, "message"));
  return detail;
}

}  // namespace

std::vector<ReceivedInvitation> received_invitations(const nlohmann::json& list) {
  std::vector<ReceivedInvitation> out;
  if (!list.is_array()) return out;
  const std::string web = hosts::github_account_key();
  for (const nlohmann::json& element : list) {
    const auto id = invitation_id(member(element, "id"));
    const nlohmann::json& full_name = member(member(element, "repository"), "full_name");
    if (!id || !full_name.is_string() || expired(element)) continue;
    const std::string& name = full_name.get_ref<const std::string&>();
    // The full name is joined to the account key so github_owner_repo can split it. The name must
    // then equal owner/repo rebuilt from the split, which rejects extra segments. The repository
    // must also carry the team prefix and pass the login and name checks.
    const auto owner_repo = hosts::github_owner_repo(web + name);
    // The full name becomes a git address: only a plain owner/repository of GitHub's form.
    if (!owner_repo || !owner_repo->second.starts_with(t::TEAM_REPO_PREFIX) ||
        github_login_check(owner_repo->first) != owner_repo->first ||
        !valid_repo_name(owner_repo->second) ||
        name != owner_repo->first + "/" + owner_repo->second)
      continue;
    // The clone address is the account key, the full name and ".git". A missing inviter login
    // becomes empty text.
    out.push_back({*id, name, web + name + ".git",
                   text_or_empty(member(member(element, "inviter"), "login"))});
  }
  return out;
}

GithubInviteResult git_sync_github_invite(const PersonArgs& args) {
  // Ownership is checked before the login is validated or any network call is made.
  require_space_owner(args.org_id, t::ACTION_INVITE);
  const std::string login = checked_login(args.login);
  const SpaceRepository space = github_space_repository(args.org_id);
  const hosts::HttpClient client = hosts::host_http_client();
  const hosts::HttpResponse answer = github_call(
      client, "PUT", space.api_path("/collaborators/" + hosts::encode_path_segment(login)),
      space.token, nlohmann::json{{"permission", "push"}});
  switch (answer.status) {
    // 201 means an invitation was created, and 204 that the login already had access. Both report
    // the repository as owner/name.
    case 201:
      return {"invited", login, space.full()};
    case 204:
      return {"member", login, space.full()};
    case 401:
      signed_out();
    // A 403 whose message contains "rate limit" in any letter case is reported as rate limiting.
    // Any other 403 is reported as lacking admin rights on the repository.
    case 403: {
      const nlohmann::json refusal = hosts::answer_json_or_null(answer.body);
      const nlohmann::json& message = member(refusal, "message");
      if (message.is_string() &&
          core::ascii_lower(message.get<std::string>()).find("rate limit") != std::string::npos)
        throw AppError::other(t::GITHUB_RATE_LIMITED);
      throw AppError::other(fmt::format(t::GITHUB_INVITE_NOT_ADMIN, space.full()));
    }
    case 404:
      throw AppError::other(fmt::format(t::GITHUB_UNKNOWN_ACCOUNT, login, space.full()));
    // Other statuses quote the status and any detail, and ": " is added only when there is detail.
    default: {
      const std::string detail = invite_detail(hosts::answer_json_or_null(answer.body));
      throw AppError::other(fmt::format(t::GITHUB_NOT_INVITED, login, answer.status,
                                        detail.empty() ? "" : ": ", detail));
    }
  }
}

nlohmann::ordered_json git_sync_github_invitations_sent(const hosts::OrgOnlyArgs& args) {
  require_space_owner(args.org_id, t::ACTION_SEE_INVITATIONS);
  const SpaceRepository space = github_space_repository(args.org_id);
  const hosts::HttpClient client = hosts::host_http_client();
  return json::write(repository_invitations(client, space));
}

void git_sync_github_remove_access(const PersonArgs& args) {
  require_space_owner(args.org_id, t::ACTION_TAKE_BACK);
  const std::string login = checked_login(args.login);
  const SpaceRepository space = github_space_repository(args.org_id);
  const hosts::HttpClient client = hosts::host_http_client();
  const hosts::HttpResponse removed = github_call(
      client, "DELETE", space.api_path("/collaborators/" + hosts::encode_path_segment(login)),
      space.token);
  if (removed.status == 401) signed_out();
  if (removed.status == 403)
    throw AppError::other(fmt::format(t::GITHUB_REMOVE_NOT_ADMIN, space.full()));
  // 404 is accepted alongside 204, so a login without access still goes on to have its invitations
  // cancelled.
  if (removed.status != 204 && removed.status != 404)
    throw AppError::other(fmt::format(t::GITHUB_NOT_TAKEN_BACK, login, removed.status));

  std::vector<SentInvitation> open;
  // Access is already gone at this point, so a listing failure is reported together with that fact
  // and the underlying message.
  try {
    open = repository_invitations(client, space);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(t::GITHUB_TAKEN_BACK_NOT_LISTED, login, e.display()));
  }
  // Logins are compared case-insensitively, so invitations to the same account in another letter
  // case are cancelled too. A 404 on a cancel counts as already gone.
  const std::string wanted = core::ascii_lower(login);
  for (const SentInvitation& invitation : open) {
    if (core::ascii_lower(invitation.login) != wanted) continue;
    const hosts::HttpResponse cancelled =
        github_call(client, "DELETE",
                    space.api_path("/invitations/" + std::to_string(invitation.id)), space.token);
    if (cancelled.status != 204 && cancelled.status != 404)
      throw AppError::other(fmt::format(t::GITHUB_NOT_CANCELLED, login, cancelled.status));
  }
}

nlohmann::ordered_json git_sync_github_my_invitations() {
  const std::filesystem::path app_dir = core::app_data_dir();
  auto token = gitsync::repo_token_for_command(app_dir, hosts::github_account_key());
  // Without a stored token the answer is an empty list rather than a sign-in error.
  if (!token) return nlohmann::ordered_json::array();
  const hosts::HttpClient client = hosts::host_http_client();
  return json::write(my_open_invitations(client, *token));
}

void git_sync_github_accept_invitation(const AcceptArgs& args) {
  const std::string token = account_token(core::app_data_dir());
  const hosts::HttpClient client = hosts::host_http_client();
  // The id must be among the open, filtered team invitations. An invitation that
  // received_invitations drops cannot be accepted here.
  bool open = false;
  for (const ReceivedInvitation& invitation : my_open_invitations(client, token))
    open = open || invitation.id == args.id;
  if (!open) throw AppError::other(t::INVITATION_GONE);
  const hosts::HttpResponse answer = github_call(
      client, "PATCH",
      hosts::github_api_base() + "/user/repository_invitations/" + std::to_string(args.id), token);
  // Both 204 and 304 count as accepted.
  if (answer.status == 204 || answer.status == 304) return;
  if (answer.status == 401) signed_out();
  if (answer.status == 404) throw AppError::other(t::INVITATION_GONE);
  throw AppError::other(fmt::format(t::GITHUB_NOT_ACCEPTED, answer.status));
}

}  // namespace orvu::teams
