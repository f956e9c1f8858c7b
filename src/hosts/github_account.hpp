// The commands that act on the GitHub sign-in once the device flow has filled the pending slot:
// keep it as the account sign-in, tell whose it is, or use it for one space on GitHub.
//
// Thread safety: the commands block on the credential store, files and the network on their
// worker thread. The sign-in mutex is held only while the slot is taken, copied, refilled or
// emptied; none of them takes the sync lock or the renewal mutex (the account's token step may
// renew, which tries the sync lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"

namespace orvu::hosts {

// The argument of the git sync commands that name only a space.
struct OrgOnlyArgs {
  std::string org_id;
  static constexpr std::string_view record_name = "OrgOnlyArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &OrgOnlyArgs::org_id)};
  }
};

struct GithubAccountLogin {
  std::optional<std::string> login;
  static constexpr std::string_view record_name = "GithubAccountLogin";
  static constexpr auto fields() {
    return std::tuple{json::required("login", &GithubAccountLogin::login)};
  }
};

void git_sync_github_keep_sign_in();
GithubAccountLogin git_sync_github_account();
nlohmann::ordered_json git_sync_github_relink(const OrgOnlyArgs& args);

}  // namespace orvu::hosts
