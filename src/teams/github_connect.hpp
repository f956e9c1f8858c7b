// git_sync_github_connect: gives a space its own private repository on GitHub under the
// signed-in account (found by name or created), writes the space's git.json and runs the first
// sync of the connect step.
//
// Thread safety: any worker thread; blocks on the network, the credential store, files and git.
// The sign-in mutex is held only while the pending sign-in is taken; no lock is held across a
// network call and the sync lock is taken only inside the connect step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command.hpp"
#include "core/json_record.hpp"

namespace orvu::teams {

struct GithubConnectArgs {
  std::string org_id;
  std::optional<std::string> repo_name;
  std::optional<std::string> join;
  static constexpr std::string_view record_name = "GithubConnectArgs";
  static constexpr auto fields() {
    using R = GithubConnectArgs;
    return std::tuple{json::required("org_id", &R::org_id),
                      json::optional("repo_name", &R::repo_name), json::optional("join", &R::join)};
  }
};

// The join step's result as compact JSON text, as git_sync_join answers.
std::string git_sync_github_connect(const GithubConnectArgs& args, core::CallContext& call);

// Records the GitHub login on the signed-in person's member row of the space, when it differs.
// Best effort: nothing happens without a signed-in person, a ready database or a row.
void set_member_github_login(std::string_view space_id, std::string_view login);

}  // namespace orvu::teams
