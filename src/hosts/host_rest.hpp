// The REST interfaces of GitHub and GitLab as the team code needs them: the form of a host
// request, the classification of its answer, the signed-in account's own role on a repository or
// project, and the listing of everyone who has access.
//
// Every host failure is one HostAccessError of four kinds, with the message the user sees;
// nothing is retried here. A 2xx answer with an unexpected body never fails a listing.
//
// Thread safety: any thread; the calls block their thread for up to 13 requests of 20 s each.
// No lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/spaces.hpp"
#include "db/holder.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/http.hpp"

namespace orvu::hosts {

inline constexpr int MEMBERS_PAGE_SIZE = 100;
inline constexpr int MEMBERS_MAX_PAGES = 10;

struct HostAccessError {
  enum class Kind { NoAccess, SignedOut, Unreachable, Other };
  Kind kind = Kind::Other;
  std::string host;
  std::string project;       // NoAccess
  std::string why;           // Unreachable
  std::uint16_t status = 0;  // Other

  // The text the user sees.
  std::string message() const;
  // Variant and fields, for logs.
  std::string debug() const;
};

// AppError(Other) with the error's message.
AppError host_access_error_text(const HostAccessError& error);

struct HostMember {
  std::string login;
  std::string name;
  core::SpaceRole role = core::SpaceRole::Reader;
  bool operator==(const HostMember&) const = default;
};

struct HostAccount {
  std::string login;
  std::optional<core::SpaceRole> role;
  bool operator==(const HostAccount&) const = default;
};

struct HostPeople {
  HostAccount me;
  std::variant<std::vector<HostMember>, HostAccessError> members;
};

// The role of GitHub's `role_name` and of GitLab's `access_level`; none when it names no role.
std::optional<core::SpaceRole> github_role(const nlohmann::json& role_name);
std::optional<core::SpaceRole> gitlab_role(const nlohmann::json& access_level);
// "owner", "member", "reader", or none.
std::optional<std::string_view> host_role_text(std::optional<core::SpaceRole> role);

// The headers of every GitLab REST call: PRIVATE-TOKEN and Accept.
void gitlab_request_headers(HttpRequest& request, std::string_view token);
// The headers of every GitHub REST call: Authorization and Accept.
void github_request_headers(HttpRequest& request, std::string_view token);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string encode_path_segment(std::string_view text);

// "github", "gitlab", "other" (an http or https address elsewhere) or "share".
std::string host_kind_of(std::string_view address);
// The kind of the configuration's remote, "gitlab" for an "other" host connected as GitLab.
std::string host_kind_text(const GitConfig& config);

std::variant<HostAccount, HostAccessError> host_own_role(const TeamHost& host,
                                                         std::string_view token);
// AppError(Other) with the message of the account check's failure; later failures are carried in
// `members`.
HostPeople list_host_people(const TeamHost& host, std::string_view token);
HostPeople team_members_fetch_blocking(const TeamHost& host, std::string_view token);

inline constexpr std::int64_t HOST_MEMBERS_FRESH_MS = 300'000;
// True when the space's people (and the signed-in person's own role, when a person is given) were
// checked on the host less than five minutes ago. Every database failure reads as not recent.
bool host_members_recent(const db::DbGuard& db, std::string_view space_id,
                         std::optional<std::string_view> person_id);

}  // namespace orvu::hosts
