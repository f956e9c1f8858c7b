// git_sync_gitlab_connect: gives a space its own private project on a GitLab server (found by
// path or created in a group or the token owner's namespace, its main branch protected), writes
// the space's git.json and runs the first sync of the connect step. Also the address of a
// project record and the host text of a server, which the GitLab people commands share.
//
// Thread safety: any worker thread; blocks on the network, the credential store, files and git.
// No lock is held across a network call; the sync lock is taken only inside the connect step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/command.hpp"
#include "core/json_record.hpp"

namespace orvu::teams {

struct GitlabConnectArgs {
  std::string org_id;
  std::string host;
  std::optional<std::string> group;
  std::optional<std::string> join;
  static constexpr std::string_view record_name = "GitlabConnectArgs";
  static constexpr auto fields() {
    using R = GitlabConnectArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("host", &R::host),
                      json::optional("group", &R::group), json::optional("join", &R::join)};
  }
};

// The join step's result as compact JSON text, as git_sync_join answers.
std::string git_sync_gitlab_connect(const GitlabConnectArgs& args, core::CallContext& call);

// "{server}/{path}.git" of a project record whose `path_with_namespace` is a plain GitLab path;
// AppError(Other) "GitLab did not give the project's path." otherwise.
std::string gitlab_project_remote(std::string_view server, const nlohmann::json& project);

// The server without "https://", as messages name it.
std::string gitlab_host_text(std::string_view server);
// "Could not reach {host}: " for the host calls' transport failures.
std::string gitlab_unreachable(std::string_view server);

}  // namespace orvu::teams
