/*
 * Carries out the owner's people commands for a team space's GitLab project. gitlab_space_project
 * reads the space's git.json, requires a GitLab remote and finds a token, first under the server
 * key and then stored for the remote. The Project wrapper then scopes each request to that
 * project. An invite sends an e-mail address to invite_address and a username to add_user.
 * add_user looks the user up, adds them as Maintainer, and on a 409 reads the existing level and
 * raises it if lower. Statuses 401 and 403 are turned into token messages, and the invitations
 * list quietly gives an empty result when GitLab refuses.
 */
#include "teams/gitlab_people.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/gitlab.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/token_store.hpp"
#include "teams/gitlab_connect.hpp"
#include "teams/host_calls.hpp"
#include "teams/host_texts.hpp"
#include "teams/members_stamp.hpp"
#include "teams/repo_names.hpp"

namespace orvu::teams {

namespace t = host_texts;

namespace {

// GitLab's access level for Maintainer, used for additions, invitations and raises.
constexpr int MAINTAINER = 40;

// Checks each position that starts a UTF-8 character (continuation bytes 10xxxxxx are skipped). If
// trimming the rest moves its start, a Unicode space begins there, so any inner space is found,
// not only one at the ends.
bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    const std::string_view rest = text.substr(i);
    if (core::trim_unicode_space(rest).data() != rest.data()) return true;
  }
  return false;
}

struct SpaceProject {
  std::string server;
  std::string path;
  std::string token;
  std::string host() const { return gitlab_host_text(server); }
};

// Only team spaces with a git.json whose host_kind is "gitlab" qualify, and the remote must give
// both a server and a non-empty project path. Otherwise an error names the step that is missing.
SpaceProject gitlab_space_project(std::string_view space_id) {
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, space_id);
  if (!folder.is_team) throw AppError::other(t::ONLY_TEAM_INVITES);
  const auto config = hosts::read_git_config(folder.dir);
  if (!config) throw AppError::other(t::CONNECT_GITLAB_FIRST);
  const auto server = hosts::gitlab_server_name(config->remote);
  const auto project = hosts::gitlab_project_path(config->remote);
  if (config->host_kind != "gitlab" || !server || !project || project->second.empty())
    throw AppError::other(t::NOT_ON_GITLAB);
  std::optional<std::string> token;
  try {
    token = core::keyring_get_entry(hosts::format_gitlab_server_key(*server));
    // The token stored for this repository is used only when the server key has no entry. A store
    // error at either step leaves no token.
    if (!token) token = hosts::stored_token_for_repo(app_dir, config->remote);
  } catch (const AppError&) {
    token.reset();
  }
  if (!token) throw AppError::other(t::GITLAB_NEEDS_API_SCOPE);
  return {*server, project->second, std::move(*token)};
}

// Borrows both the client and the SpaceProject, so it must not outlive either. Every request uses
// the space's server and token.
struct Project {
  const hosts::HttpClient& client;
  const SpaceProject& space;

  hosts::HttpResponse call(std::string method, std::string rest,
                           std::optional<nlohmann::json> body = std::nullopt) const {
    return send_host_call(
        client, {HostApi::GitLab, std::move(method), space.server + "/api/v4" + rest, space.token,
                 std::move(body), gitlab_unreachable(space.server)});
  }
  // For space path "grp/space" and rest "/members", this gives "/projects/" plus the encoded path
  // plus "/members".
  std::string project_path(std::string_view rest) const {
    return "/projects/" + hosts::encode_path_segment(space.path) + std::string(rest);
  }
};

// Builds a bare Rejected verdict so that a 401 here reads the same as a rejected token during
// connect.
std::string rejected_text(std::string_view server) {
  hosts::TokenVerdict rejected;
  rejected.kind = hosts::TokenVerdict::Kind::Rejected;
  return hosts::gitlab_scopes_check(rejected, server);
}

// A scope error in the answer points to the api scope. Otherwise GitLab's message is added in
// parentheses, unless it is the generic unknown-error text, which is left out.
std::string gitlab_add_refusal(std::string_view server, const nlohmann::json& body) {
  if (hosts::gitlab_scope_error(body)) return t::GITLAB_NEEDS_API_SCOPE;
  const std::string message = hosts::gitlab_error_message(body);
  const std::string detail = message == t::UNKNOWN_ERROR ? "" : " (" + message + ")";
  return fmt::format(t::GITLAB_NO_ADD, gitlab_host_text(server), detail);
}

// Returns "added" for a new member, "raised" when an existing lower level was lifted to
// Maintainer, and "member" when the user already belongs or their level cannot be read.
std::string add_user(const Project& gitlab, const std::string& username) {
  const std::string& server = gitlab.space.server;
  const hosts::HttpResponse lookup =
      gitlab.call("GET", "/users?username=" + hosts::encode_path_segment(username));
  // The lookup answer is parsed before the status checks so that a 403 can be tested for a scope
  // error.
  const nlohmann::json users = hosts::answer_json_or_null(lookup.body);
  if (lookup.status == 401) throw AppError::other(rejected_text(server));
  if (lookup.status == 403) throw AppError::other(gitlab_add_refusal(server, users));
  if (!is_success(lookup.status))
    throw AppError::other(fmt::format(t::GITLAB_LOOKUP_REFUSED, username, lookup.status,
                                      hosts::gitlab_error_message(users)));
  // Only the first user in the answer is used, and it needs an unsigned integer id; an empty list
  // means no such account on this server.
  if (!users.is_array() || users.empty() || !member(users.front(), "id").is_number_unsigned())
    throw AppError::other(fmt::format(t::GITLAB_NO_ACCOUNT, username, gitlab.space.host()));
  // The id in decimal, for the member paths below; the POST sends the JSON id itself.
  const std::string user_id = std::to_string(member(users.front(), "id").get<std::uint64_t>());

  const hosts::HttpResponse added = gitlab.call(
      "POST", gitlab.project_path("/members"),
      nlohmann::json{{"user_id", member(users.front(), "id")}, {"access_level", MAINTAINER}});
  if (is_success(added.status)) return "added";
  const nlohmann::json refusal = hosts::answer_json_or_null(added.body);
  if (added.status == 401) throw AppError::other(rejected_text(server));
  if (added.status == 403) throw AppError::other(gitlab_add_refusal(server, refusal));
  // A 409 means the user is already a member, so the code goes on to read their current level
  // instead of failing.
  if (added.status != 409)
    throw AppError::other(fmt::format(t::GITLAB_NOT_ADDED, username, added.status,
                                      hosts::gitlab_error_message(refusal)));

  const hosts::HttpResponse current =
      gitlab.call("GET", gitlab.project_path("/members/" + user_id));
  // When the current level cannot be fetched or read, the user is reported as already a member
  // with no error.
  if (!is_success(current.status)) return "member";
  const hosts::AnswerJson read = hosts::read_answer_json(current.body);
  if (!read.value) return "member";
  const nlohmann::json& level = member(*read.value, "access_level");
  // Only levels below 40 are raised: a member at 30 goes on to the PUT, while one at 40 or 50 is
  // left alone.
  if (!level.is_number_unsigned() || level.get<std::uint64_t>() >= MAINTAINER) return "member";

  const hosts::HttpResponse raised = gitlab.call("PUT", gitlab.project_path("/members/" + user_id),
                                                 nlohmann::json{{"access_level", MAINTAINER}});
  if (is_success(raised.status)) return "raised";
  throw AppError::other(
      fmt::format(t::GITLAB_NOT_RAISED, username, gitlab.space.path,
                  hosts::gitlab_error_message(hosts::answer_json_or_null(raised.body))));
}

std::string invite_address(const Project& gitlab, const std::string& address) {
  const std::string& server = gitlab.space.server;
  const hosts::HttpResponse sent =
      gitlab.call("POST", gitlab.project_path("/invitations"),
                  nlohmann::json{{"email", address}, {"access_level", MAINTAINER}});
  const nlohmann::json body = hosts::answer_json_or_null(sent.body);
  // A success status whose body says "error" is treated as a failure too. Its message may still
  // show the address was already known.
  if (sent.status == 403) throw AppError::other(gitlab_add_refusal(server, body));
  if (sent.status == 401) throw AppError::other(rejected_text(server));
  if (is_success(sent.status) && member(body, "status") != nlohmann::json("error"))
    return "invited";
  const std::string message = hosts::gitlab_error_message(body);
  const auto already = already_outcome(message);
  if (!already) throw AppError::other(fmt::format(t::GITLAB_NOT_INVITED, address, message));
  // An "already" answer that mentions membership gives "known"; any other "already" answer gives
  // "waiting".
  return *already == "member" ? "known" : "waiting";
}

}  // namespace

Invitee gitlab_invitee_check(std::string_view who) {
  std::string_view text = core::trim_unicode_space(who);
  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    if (text.find('.', at + 1) == std::string_view::npos || has_unicode_space(text))
      throw AppError::other(t::NOT_AN_EMAIL);
    return {true, core::ascii_lower(text)};
  }
  if (!valid_gitlab_username(text)) throw AppError::other(t::NOT_A_GITLAB_NAME);
  return {false, std::string(text)};
}

// Matching is case-insensitive. "Already a member" gives "member", "Email has already been taken"
// gives "waiting", and a message without "already" gives none.
std::optional<std::string> already_outcome(std::string_view message) {
  const std::string lower = core::ascii_lower(message);
  if (lower.find("already") == std::string::npos) return std::nullopt;
  if (lower.find("member") != std::string::npos || lower.find("exists") != std::string::npos)
    return "member";
  return "waiting";
}

InviteOutcome git_sync_gitlab_invite(const InviteArgs& args) {
  // The owner check and the invitee check both run before any project lookup or request, so a bad
  // name costs no network call.
  require_space_owner(args.org_id, t::ACTION_ADD_PEOPLE);
  const Invitee invitee = gitlab_invitee_check(args.who);
  const SpaceProject space = gitlab_space_project(args.org_id);
  const hosts::HttpClient client = hosts::gitlab_http_client();
  const Project gitlab{client, space};
  const std::string status =
      invitee.is_email ? invite_address(gitlab, invitee.text) : add_user(gitlab, invitee.text);
  return {status, invitee.text, space.path};
}

nlohmann::ordered_json git_sync_gitlab_invitations_sent(const hosts::OrgOnlyArgs& args) {
  require_space_owner(args.org_id, t::ACTION_SEE_INVITED);
  const SpaceProject space = gitlab_space_project(args.org_id);
  const hosts::HttpClient client = hosts::gitlab_http_client();
  const Project gitlab{client, space};
  // Asks for one page of up to 100 invitations; later pages are not fetched.
  const hosts::HttpResponse answer =
      gitlab.call("GET", gitlab.project_path("/invitations?per_page=100"));
  std::vector<GitlabSentInvitation> out;
  // A failing status or a non-array answer yields an empty list rather than an error. Elements
  // without a string invite_email are skipped, and a missing created_at becomes empty text.
  if (is_success(answer.status)) {
    const nlohmann::json list = hosts::answer_json_or_null(answer.body);
    if (list.is_array()) {
      for (const nlohmann::json& element : list) {
        const nlohmann::json& email = member(element, "invite_email");
        if (!email.is_string()) continue;
        const nlohmann::json& created = member(element, "created_at");
        out.push_back({email.get<std::string>(),
                       created.is_string() ? created.get<std::string>() : std::string()});
      }
    }
  }
  return json::write(out);
}

}  // namespace orvu::teams
