// git_sync_join_space: brings a team space onto this computer from the address of its
// repository. The address, the sign-in and the host's word on the repository and the person's
// access are checked first; the repository is fetched into a staging folder and read (which
// space it holds, the person's member file); then it becomes the space's working copy with a new
// git.json, the space and the membership are recorded, and the first sync runs with "add".
//
// Thread safety: any worker thread; blocks on the network, git, the credential store and the
// database, which it takes per step. It holds no sync lock itself (the connect step does).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command.hpp"
#include "core/json_record.hpp"

namespace orvu::gitsync {

struct JoinSpaceArgs {
  std::string remote;
  std::optional<std::string> token;
  std::string display_name;
  static constexpr std::string_view record_name = "JoinSpaceArgs";
  static constexpr auto fields() {
    using R = JoinSpaceArgs;
    return std::tuple{json::required("remote", &R::remote), json::optional("token", &R::token),
                      json::required("display_name", &R::display_name)};
  }
};

// True when the address names a server (after "https://", up to the first "/", after the last
// "@", ":443" dropped) and every character of that name is ASCII.
bool has_plain_server_name(std::string_view address);

// {"space_id", "name", "outcome"}.
std::string git_sync_join_space(const JoinSpaceArgs& args, core::CallContext& call);

}  // namespace orvu::gitsync
