// GitHub's device sign-in (RFC 8628) in two commands: git_sync_github_start asks for a device
// code, git_sync_github_poll asks whether the user confirmed it and, once a token arrives, reads
// the account's login and puts the new sign-in into the pending slot. Nothing is stored here.
//
// The back end keeps no state of the flow between calls apart from the pending slot: the page
// passes the client id and the device code back with every poll.
//
// Thread safety: the commands block on the network on their worker thread; the sign-in mutex is
// held only to replace the slot's content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"

namespace orvu::hosts {

struct GithubStartArgs {
  std::string client_id;
  static constexpr std::string_view record_name = "GithubStartArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("client_id", &GithubStartArgs::client_id)};
  }
};

struct GithubPollArgs {
  std::string client_id;
  std::string device_code;
  static constexpr std::string_view record_name = "GithubPollArgs";
  static constexpr auto fields() {
    using R = GithubPollArgs;
    return std::tuple{json::required("client_id", &R::client_id),
                      json::required("device_code", &R::device_code)};
  }
};

struct DeviceCodeStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 900;
  static constexpr std::string_view record_name = "DeviceCodeStart";
  static constexpr auto fields() {
    using R = DeviceCodeStart;
    return std::tuple{
        json::required("device_code", &R::device_code), json::required("user_code", &R::user_code),
        json::required("verification_uri", &R::verification_uri),
        json::required("interval", &R::interval), json::required("expires_in", &R::expires_in)};
  }
};

struct DevicePollOutcome {
  std::string status;
  std::optional<std::string> login;
  std::string message;
  static constexpr std::string_view record_name = "DevicePollOutcome";
  static constexpr auto fields() {
    using R = DevicePollOutcome;
    return std::tuple{json::required("status", &R::status), json::required("login", &R::login),
                      json::required("message", &R::message)};
  }
};

DeviceCodeStart git_sync_github_start(const GithubStartArgs& args);
DevicePollOutcome git_sync_github_poll(const GithubPollArgs& args);

// The login of a GitHub token, or the error text (never the token).
struct AccountLogin {
  std::optional<std::string> login;
  std::string error;
};
AccountLogin github_account_login(std::string_view token);

}  // namespace orvu::hosts
