// The commands that tie a space to its repository: git_sync_connect (check and store the
// settings and the token, then the first sync), git_sync_join (the replace/add/mirror answer,
// also after another computer started the repository over) and git_sync_test (try an address
// without touching any space).
//
// Thread safety: any worker thread; they block on the network, git and the credential store,
// and take the sync lock only inside the connect step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command.hpp"
#include "core/json_record.hpp"
#include "gitsync/frame.hpp"
#include "hosts/git_config.hpp"

namespace orvu::gitsync {

struct ConnectArgs {
  std::string org_id;
  hosts::GitConfig config;
  std::optional<std::string> token;
  std::optional<std::string> join;
  static constexpr std::string_view record_name = "ConnectArgs";
  static constexpr auto fields() {
    using R = ConnectArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("config", &R::config),
                      json::optional("token", &R::token), json::optional("join", &R::join)};
  }
};

struct JoinArgs {
  std::string org_id;
  std::string mode;
  static constexpr std::string_view record_name = "JoinArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &JoinArgs::org_id),
                      json::required("mode", &JoinArgs::mode)};
  }
};

struct TestArgs {
  std::string remote;
  std::optional<std::string> branch;
  std::optional<std::string> username;
  std::optional<std::string> token;
  static constexpr std::string_view record_name = "TestArgs";
  static constexpr auto fields() {
    using R = TestArgs;
    return std::tuple{json::required("remote", &R::remote), json::optional("branch", &R::branch),
                      json::optional("username", &R::username), json::optional("token", &R::token)};
  }
};

std::string git_sync_connect(const ConnectArgs& args, core::CallContext& call);
std::string git_sync_join(const JoinArgs& args, core::CallContext& call);
std::string git_sync_test(const TestArgs& args);

}  // namespace orvu::gitsync
