/*
 * Connects a space to its own private project on a GitLab server and shares the small helpers that
 * name the server and build a project's git address. The connect command reads the server's token
 * from the credential store, has its scopes checked and takes the username from that verdict.
 * find_or_create_project then reuses the project at the group or user path, or creates it and
 * protects main. The resulting remote goes into a fresh git.json in the space folder, and the
 * connect step runs the first sync. Every request goes through the Gitlab wrapper, which adds
 * "/api/v4" and the token.
 */
#include "teams/gitlab_connect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/machine_identity.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/frame.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/gitlab.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/texts.hpp"
#include "teams/host_calls.hpp"
#include "teams/host_texts.hpp"
#include "teams/repo_names.hpp"

namespace orvu::teams {

namespace t = host_texts;

namespace {

// Removes Unicode space and then every leading and trailing slash, so " /team/sub/ " becomes
// "team/sub". An absent group, or one made only of slashes, gives the empty text, which callers
// take to mean the token owner's own namespace.
std::string clean_group(const std::optional<std::string>& group) {
  if (!group) return {};
  std::string_view text = core::trim_unicode_space(*group);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Holds the client by reference, so a Gitlab value must not outlive the client it was built from.
// Each call joins server, "/api/v4" and the path, and uses gitlab_unreachable as the prefix for
// transport failures.
struct Gitlab {
  const hosts::HttpClient& client;
  std::string server;
  std::string token;

  hosts::HttpResponse call(std::string method, std::string path,
                           std::optional<nlohmann::json> body = std::nullopt) const {
    return send_host_call(client, {HostApi::GitLab, std::move(method), server + "/api/v4" + path,
                                   token, std::move(body), gitlab_unreachable(server)});
  }
};

// The project's git address: the private project found at the path, or one made for it.
std::string find_or_create_project(const Gitlab& gitlab, const std::string& namespace_path,
                                   const std::string& group, const std::string& name,
                                   bool is_team) {
  // The whole namespace/name path goes through encode_path_segment, so a nested group path is
  // asked for as a single project id.
  const std::string host = gitlab_host_text(gitlab.server);
  const std::string project_path = namespace_path + "/" + name;
  const hosts::HttpResponse found =
      gitlab.call("GET", "/projects/" + hosts::encode_path_segment(project_path));
  // Any success status means the project already exists. It is reused only when its answer says
  // "private"; any other visibility stops the connect instead of adopting the project. A failing
  // status falls through to creation.
  if (is_success(found.status)) {
    const hosts::AnswerJson answer = hosts::read_answer_json(found.body);
    if (!answer.value) throw AppError::other(t::GITLAB_UNREADABLE);
    if (member(*answer.value, "visibility") != nlohmann::json("private"))
      throw AppError::other(fmt::format(t::GITLAB_PROJECT_NOT_PRIVATE, project_path, host));
    return gitlab_project_remote(gitlab.server, *answer.value);
  }
  nlohmann::json body = {{"name", name},
                         {"path", name},
                         {"visibility", "private"},
                         {"description", is_team ? t::TEAM_DESCRIPTION : t::PERSONAL_DESCRIPTION},
                         {"initialize_with_readme", true}};
  // The namespace id is looked up only for a group. Without one, the POST carries no namespace_id
  // and the project is made under the token's user.
  if (!group.empty()) {
    const hosts::HttpResponse space =
        gitlab.call("GET", "/namespaces/" + hosts::encode_path_segment(group));
    if (!is_success(space.status))
      throw AppError::other(fmt::format(t::GITLAB_NO_GROUP, group, host));
    const hosts::AnswerJson answer = hosts::read_answer_json(space.body);
    if (!answer.value) throw AppError::other(t::GITLAB_UNREADABLE);
    const nlohmann::json& id = member(*answer.value, "id");
    // A missing or non-integer id is refused here rather than sent on as namespace_id.
    if (!id.is_number_unsigned()) throw AppError::other(t::GITLAB_NO_GROUP_ID);
    body["namespace_id"] = id.get<std::uint64_t>();
  }
  const hosts::HttpResponse made = gitlab.call("POST", "/projects", body);
  // The answer is parsed before the status is checked so that a refusal can quote GitLab's own
  // error message.
  const nlohmann::json answer = hosts::answer_json_or_null(made.body);
  if (!is_success(made.status))
    throw AppError::other(
        fmt::format(t::GITLAB_NOT_MADE, made.status, hosts::gitlab_error_message(answer)));
  const nlohmann::json& id = member(answer, "id");
  // Branch protection needs the numeric project id; when the answer has none, protection is
  // skipped and the remote is still built from the answer.
  if (id.is_number_unsigned()) {
    // Starting over force-pushes main; only Maintainers may.
    const nlohmann::json protection = {{"name", "main"},
                                       {"push_access_level", 40},
                                       {"merge_access_level", 40},
                                       {"allow_force_push", true}};
    // A refused or failed protection request is only logged. The project was already created, so
    // the connect goes on with an unprotected main.
    try {
      const hosts::HttpResponse rule = gitlab.call(
          "POST", "/projects/" + std::to_string(id.get<std::uint64_t>()) + "/protected_branches",
          protection);
      if (!is_success(rule.status))
        log::warn(t::LOG_TARGET_GITLAB, t::LOG_PROTECT_REFUSED, rule.status);
    } catch (const AppError& e) {
      log::warn(t::LOG_TARGET_GITLAB, t::LOG_PROTECT_UNREACHABLE, e.display());
    }
  }
  // The remote comes from the creation answer's path_with_namespace, not from the path asked for.
  return gitlab_project_remote(gitlab.server, answer);
}

}  // namespace

std::string gitlab_host_text(std::string_view server) {
  if (server.starts_with("https://")) server.remove_prefix(8);
  return std::string(server);
}

std::string gitlab_unreachable(std::string_view server) {
  return fmt::format(t::GITLAB_UNREACHABLE, gitlab_host_text(server));
}

// Slashes around the path are dropped, and a path holding ".." or failing valid_gitlab_path is
// refused. For example "grp/space/" on server S gives "S/grp/space.git".
std::string gitlab_project_remote(std::string_view server, const nlohmann::json& project) {
  const nlohmann::json& path = member(project, "path_with_namespace");
  if (!path.is_string()) throw AppError::other(t::GITLAB_NO_PROJECT_PATH);
  std::string_view text = path.get_ref<const std::string&>();
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // The path becomes the space's git address, which the server's token goes to.
  if (text.find("..") != std::string_view::npos || !valid_gitlab_path(text))
    throw AppError::other(t::GITLAB_NO_PROJECT_PATH);
  return std::string(server) + "/" + std::string(text) + ".git";
}

std::string git_sync_gitlab_connect(const GitlabConnectArgs& args, core::CallContext& call) {
  // The value it returns is not kept, so nothing it returns is held over the network calls below.
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const std::string server = hosts::gitlab_address_check(args.host);
  const std::string host = gitlab_host_text(server);
  std::optional<std::string> token;
  // A credential-store failure is treated exactly like a missing entry; both end in the
  // sign-in-first message for this host.
  try {
    token = core::keyring_get_entry(hosts::format_gitlab_server_key(server));
  } catch (const AppError&) {
    token.reset();
  }
  if (!token) throw AppError::other(fmt::format(t::GITLAB_SIGN_IN_FIRST, host));
  const hosts::TokenVerdict verdict =
      hosts::gitlab_token_scopes(server, *token, hosts::TokenNeed::Manage);
  // Every verdict other than Accepted, including a rejected token or missing scopes, becomes the
  // text gitlab_scopes_check gives for it.
  if (verdict.kind != hosts::TokenVerdict::Kind::Accepted)
    throw AppError::other(hosts::gitlab_scopes_check(verdict, server));
  // On an accepted verdict, the verdict text is the token owner's username.
  const std::string& username = verdict.text;
  // The username names the project's namespace in a request path and the git address.
  if (!valid_gitlab_username(username))
    throw AppError::other(fmt::format(hosts::texts::GITLAB_NO_USERNAME, host));
  // Team spaces get a name derived from the space id, so each team has its own project. Personal
  // spaces share one fixed name.
  const std::string name = folder.is_team ? team_repo_name(folder.space_id) : t::PERSONAL_REPO;
  const hosts::HttpClient client = hosts::gitlab_http_client();
  const std::string group = clean_group(args.group);
  // The group, when given, replaces the username as the namespace, e.g. group "team/sub" searches
  // "team/sub/<name>".
  const std::string namespace_path = group.empty() ? username : group;
  const std::string remote = find_or_create_project(Gitlab{client, server, *token}, namespace_path,
                                                    group, name, folder.is_team);

  hosts::GitConfig config = gitsync::fresh_repo_config(
      app_dir, remote, git_user_for_host("gitlab", std::nullopt), "gitlab");
  // A token typed earlier for this very repository would stand in for the server's sign-in.
  try {
    // A missing entry or a store error is ignored; connecting must not fail because there was
    // nothing to delete.
    core::keyring_delete_entry(hosts::repo_address_key(remote));
  } catch (const AppError&) {
  }
  // The config is written into the space folder before the connect step runs, so the first sync
  // works against the new remote.
  hosts::git_sync_write_config(folder.dir, config);
  const gitsync::JoinOutcome outcome =
      gitsync::connect_sync_step(call.shell, args.org_id, config, args.join, true);
  return gitsync::json_text(gitsync::join_outcome_json(outcome));
}

}  // namespace orvu::teams
