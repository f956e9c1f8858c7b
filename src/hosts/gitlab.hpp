// GitLab: the check of a server address the user typed, the client and headers of every GitLab
// REST call, the check of a personal access token (whose account, and whether its scopes serve
// the need), the texts of a refused token, and the two sign-in commands. A token is stored once
// per server, under the server key, and only after the address and the token passed.
//
// Thread safety: any thread; the token check blocks for two requests of at most 20 s each. The
// commands take neither the sync lock nor the sign-in mutex.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "hosts/http.hpp"

namespace orvu::hosts {

enum class TokenNeed { Sync, Manage };

}  // namespace orvu::hosts

namespace orvu::json {
template <>
struct EnumTexts<hosts::TokenNeed> {
  static constexpr std::array<std::pair<std::string_view, hosts::TokenNeed>, 2> values{
      {{"sync", hosts::TokenNeed::Sync}, {"manage", hosts::TokenNeed::Manage}}};
};
}  // namespace orvu::json

namespace orvu::hosts {

struct SignInArgs {
  std::string host;
  std::string token;
  TokenNeed need = TokenNeed::Sync;
  std::optional<std::string> remote;
  static constexpr std::string_view record_name = "SignInArgs";
  static constexpr auto fields() {
    using R = SignInArgs;
    return std::tuple{json::required("host", &R::host), json::required("token", &R::token),
                      json::optional("need", &R::need), json::optional("remote", &R::remote)};
  }
};

struct AccountArgs {
  std::string host;
  TokenNeed need = TokenNeed::Sync;
  static constexpr std::string_view record_name = "AccountArgs";
  static constexpr auto fields() {
    using R = AccountArgs;
    return std::tuple{json::required("host", &R::host), json::optional("need", &R::need)};
  }
};

struct GitLabAccount {
  std::string host;
  std::optional<std::string> username;
  std::string state;
  static constexpr std::string_view record_name = "GitLabAccount";
  static constexpr auto fields() {
    using R = GitLabAccount;
    return std::tuple{json::required("host", &R::host), json::required("username", &R::username),
                      json::required("state", &R::state)};
  }
};

struct TokenVerdict {
  enum class Kind { Accepted, Rejected, MissingScope, Refused, Failed };
  Kind kind = Kind::Failed;
  // Accepted: the username; Refused: the server's message; Failed: the whole text.
  std::string text;
  TokenNeed need = TokenNeed::Sync;
};

// "https://" + the lower-case host (with a port other than 443), or AppError(Other) with the
// address message.
std::string gitlab_address_check(std::string_view address);
// 20 s, redirects not followed.
HttpClient gitlab_http_client();
TokenVerdict gitlab_token_scopes(std::string_view server, std::string_view token, TokenNeed need);
// The text of a verdict other than Accepted.
std::string gitlab_scopes_check(const TokenVerdict& verdict, std::string_view server);
std::string gitlab_error_message(const nlohmann::json& answer);
bool gitlab_scope_error(const nlohmann::json& answer);

GitLabAccount git_sync_gitlab_sign_in(const SignInArgs& args);
GitLabAccount git_sync_gitlab_account(const AccountArgs& args);

}  // namespace orvu::hosts
