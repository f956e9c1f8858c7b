/*
 * Talks to a team's GitHub or GitLab REST API with a stored token, to find the caller's own role
 * on the repository or project and to list its members. A HostSession binds one host and token to
 * one HTTP client, adds the headers for the host kind and turns statuses into HostAccessError
 * kinds. own_role and list_host_people drive it through the user, project, permission and paged
 * member requests. Host role names and GitLab access levels are reduced to owner, member and
 * reader, and host_kind_of guesses a remote's host kind from its address.
 */
#include "hosts/host_rest.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/url.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"

namespace orvu::hosts {

namespace {

using Kind = HostAccessError::Kind;

// The result of one GET: the status, the body as JSON, and the x-next-page value when it is
// present and printable.
struct HostAnswer {
  long status = 0;
  nlohmann::json body;
  std::optional<std::string> next_page;
};

// Accepts only tab and visible ASCII. An empty value counts as no next page, which ends a GitLab
// listing.
bool printable_header(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// host_ is held by reference and must outlive the session. build_client must succeed before get or
// checked_get, which dereference client_; calling it again replaces the client.
class HostSession {
 public:
  HostSession(const TeamHost& host, std::string_view token) : host_(host), token_(token) {}

  // Every error names the host; only NoAccess also names the project.
  HostAccessError error(Kind kind) const {
    HostAccessError e;
    e.kind = kind;
    e.host = team_host_name(host_);
    if (kind == Kind::NoAccess) e.project = repo_display_name(host_);
    return e;
  }

  std::optional<HostAccessError> build_client() {
    try {
      client_.emplace(host_http_client());
      return std::nullopt;
    } catch (const AppError& e) {
      auto failure = error(Kind::Unreachable);
      failure.why = e.display();
      return failure;
    }
  }

  // Headers follow the host kind: Bearer for GitHub, PRIVATE-TOKEN for GitLab. The status is
  // returned unchecked, so callers can treat some statuses, such as 404, as an answer.
  std::variant<HostAnswer, HostAccessError> get(const std::string& url) const {
    HttpRequest request;
    request.url = url;
    if (std::holds_alternative<GitHubHost>(host_))
      github_request_headers(request, token_);
    else
      gitlab_request_headers(request, token_);
    HttpResponse response;
    try {
      response = client_->send(request);
    } catch (const HttpFailure& f) {
      auto failure = error(Kind::Unreachable);
      failure.why = f.what();
      return failure;
    }
    HostAnswer answer;
    answer.status = response.status;
    answer.body = answer_json_or_null(response.body);
    if (const std::string* next = response.header("x-next-page"); next && printable_header(*next))
      answer.next_page = *next;
    return answer;
  }

  // Example: 200 gives nullopt, 404 gives NoAccess and 502 gives Other with status 502. The clamp
  // keeps an out-of-range status from wrapping when narrowed to 16 bits.
  std::optional<HostAccessError> classify(long status) const {
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 401) return error(Kind::SignedOut);
    if (status == 403 || status == 404) return error(Kind::NoAccess);
    auto e = error(Kind::Other);
    e.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
    return e;
  }

  // GET and classify; the answer on success.
  std::variant<HostAnswer, HostAccessError> checked_get(const std::string& url) const {
    auto answer = get(url);
    if (auto* a = std::get_if<HostAnswer>(&answer))
      if (auto failure = classify(a->status)) return *failure;
    return answer;
  }

  const TeamHost& host() const { return host_; }

 private:
  const TeamHost& host_;
  std::string token_;
  std::optional<HttpClient> client_;
};

// Gives an empty string when the key is missing or not a string, so callers need only test
// empty().
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool non_negative_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Makes three requests: /user for the login, the repository to prove access (403 or 404 becomes
// NoAccess), then the collaborator permission. A 404 on the last one returns the account with no
// role instead of an error.
std::variant<HostAccount, HostAccessError> own_role_github(HostSession& s, const GitHubHost& h) {
  auto user = s.checked_get(h.api + "/user");
  if (auto* e = std::get_if<HostAccessError>(&user)) return *e;
  const HostAnswer& u = std::get<HostAnswer>(user);
  HostAccount account;
  if (u.body.is_object()) account.login = text_member(u.body, "login");
  // The status here is always 2xx, since checked_get passed it, and is reported as Other.
  if (account.login.empty()) {
    auto e = s.error(Kind::Other);
    e.status = static_cast<std::uint16_t>(u.status);
    return e;
  }
  auto repo = s.checked_get(fmt::format("{}/repos/{}/{}", h.api, h.owner, h.repo));
  if (auto* e = std::get_if<HostAccessError>(&repo)) return *e;
  // Uses get, not checked_get, so a 404 can be handled before classify runs.
  auto permission = s.get(fmt::format("{}/repos/{}/{}/collaborators/{}/permission", h.api, h.owner,
                                      h.repo, encode_path_segment(account.login)));
  if (auto* e = std::get_if<HostAccessError>(&permission)) return *e;
  const HostAnswer& p = std::get<HostAnswer>(permission);
  if (p.status == 404) return account;
  if (auto failure = s.classify(p.status)) return *failure;
  if (p.body.is_object())
    if (auto it = p.body.find("role_name"); it != p.body.end()) account.role = github_role(*it);
  return account;
}

// Same shape as the GitHub path, but the member lookup needs the numeric user id. A /user answer
// without a non-negative integer id is therefore an error even when a username came back.
std::variant<HostAccount, HostAccessError> own_role_gitlab(HostSession& s, const GitLabHost& h) {
  auto user = s.checked_get(h.server + "/api/v4/user");
  if (auto* e = std::get_if<HostAccessError>(&user)) return *e;
  const HostAnswer& u = std::get<HostAnswer>(user);
  HostAccount account;
  std::optional<std::uint64_t> id;
  if (u.body.is_object()) {
    account.login = text_member(u.body, "username");
    if (auto it = u.body.find("id"); it != u.body.end() && non_negative_integer(*it))
      id = it->get<std::uint64_t>();
  }
  if (!id) {
    auto e = s.error(Kind::Other);
    e.status = static_cast<std::uint16_t>(u.status);
    return e;
  }
  // The whole project path goes through encode_path_segment and is placed as a single segment of
  // both URLs.
  const std::string project = encode_path_segment(h.project);
  auto found = s.checked_get(fmt::format("{}/api/v4/projects/{}", h.server, project));
  if (auto* e = std::get_if<HostAccessError>(&found)) return *e;
  auto member = s.get(fmt::format("{}/api/v4/projects/{}/members/all/{}", h.server, project, *id));
  if (auto* e = std::get_if<HostAccessError>(&member)) return *e;
  const HostAnswer& m = std::get<HostAnswer>(member);
  if (m.status == 404) return account;
  if (auto failure = s.classify(m.status)) return *failure;
  if (m.body.is_object())
    if (auto it = m.body.find("access_level"); it != m.body.end()) account.role = gitlab_role(*it);
  return account;
}

// Builds the client first, so the session can make requests afterwards.
std::variant<HostAccount, HostAccessError> own_role(HostSession& s) {
  if (auto failure = s.build_client()) return *failure;
  if (const auto* hub = std::get_if<GitHubHost>(&s.host())) return own_role_github(s, *hub);
  return own_role_gitlab(s, std::get<GitLabHost>(s.host()));
}

// Pages are numbered from 1; per_page is MEMBERS_PAGE_SIZE for both hosts.
std::string page_url(const TeamHost& host, int page) {
  if (const auto* hub = std::get_if<GitHubHost>(&host))
    return fmt::format("{}/repos/{}/{}/collaborators?per_page={}&page={}", hub->api, hub->owner,
                       hub->repo, MEMBERS_PAGE_SIZE, page);
  const auto& lab = std::get<GitLabHost>(host);
  return fmt::format("{}/api/v4/projects/{}/members/all?per_page={}&page={}", lab.server,
                     encode_path_segment(lab.project), MEMBERS_PAGE_SIZE, page);
}

// Entries without a login, or with a role that does not map, are skipped. A blank name falls back
// to the login.
std::optional<HostMember> member_of(const TeamHost& host, const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  HostMember m;
  std::optional<core::SpaceRole> role;
  static const nlohmann::json missing;
  auto field = [&](const char* key) -> const nlohmann::json& {
    auto it = element.find(key);
    return it == element.end() ? missing : *it;
  };
  if (std::holds_alternative<GitHubHost>(host)) {
    m.login = text_member(element, "login");
    role = github_role(field("role_name"));
  } else {
    m.login = text_member(element, "username");
    role = gitlab_role(field("access_level"));
  }
  if (m.login.empty() || !role) return std::nullopt;
  m.name = text_member(element, "name");
  if (text::trim(m.name).empty()) m.name = m.login;
  m.role = *role;
  return m;
}

}  // namespace

// User-facing text; Other shows the numeric status.
std::string HostAccessError::message() const {
  switch (kind) {
    case Kind::NoAccess:
      return fmt::format(texts::HOST_NO_ACCESS, project, host);
    case Kind::SignedOut:
      return fmt::format(texts::HOST_SIGNED_OUT, host);
    case Kind::Unreachable:
      return fmt::format(texts::HOST_UNREACHABLE, host, why);
    case Kind::Other:
      break;
  }
  return fmt::format(texts::HOST_ANSWERED, host, status);
}

// Debug text shaped like a struct dump, with strings quoted by fmt's {:?}.
std::string HostAccessError::debug() const {
  switch (kind) {
    case Kind::NoAccess:
      return fmt::format("NoAccess {{ host: {:?}, project: {:?} }}", host, project);
    case Kind::SignedOut:
      return fmt::format("SignedOut {{ host: {:?} }}", host);
    case Kind::Unreachable:
      return fmt::format("Unreachable {{ host: {:?}, why: {:?} }}", host, why);
    case Kind::Other:
      break;
  }
  return fmt::format("Other {{ host: {:?}, status: {} }}", host, status);
}

AppError host_access_error_text(const HostAccessError& error) {
  return AppError::other(error.message());
}

// admin and maintain map to Owner, write to Member, and triage and read to Reader. Any other name,
// or a non-string, gives nullopt.
std::optional<core::SpaceRole> github_role(const nlohmann::json& role_name) {
  if (!role_name.is_string()) return std::nullopt;
  const auto& r = role_name.get_ref<const std::string&>();
  if (r == "admin" || r == "maintain") return core::SpaceRole::Owner;
  if (r == "write") return core::SpaceRole::Member;
  if (r == "triage" || r == "read") return core::SpaceRole::Reader;
  return std::nullopt;
}

// Thresholds by level: 50 or 40 give Owner, 30 gives Member, and 20, 10 or 5 give Reader. 0 gives
// nullopt, as do negative or non-integer values.
std::optional<core::SpaceRole> gitlab_role(const nlohmann::json& access_level) {
  if (!non_negative_integer(access_level)) return std::nullopt;
  const std::uint64_t level = access_level.get<std::uint64_t>();
  if (level >= 40) return core::SpaceRole::Owner;
  if (level >= 30) return core::SpaceRole::Member;
  if (level >= 5) return core::SpaceRole::Reader;
  return std::nullopt;
}

std::optional<std::string_view> host_role_text(std::optional<core::SpaceRole> role) {
  if (!role) return std::nullopt;
  switch (*role) {
    case core::SpaceRole::Owner:
      return "owner";
    case core::SpaceRole::Member:
      return "member";
    case core::SpaceRole::Reader:
      return "reader";
  }
  return std::nullopt;
}

void gitlab_request_headers(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("PRIVATE-TOKEN", std::string(token));
  request.headers.emplace_back("Accept", "application/json");
}

void github_request_headers(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Accept", "application/vnd.github+json");
}

std::string encode_path_segment(std::string_view text) {
  return core::url::percent_encode(text, "-._~");
}

std::string host_kind_of(std::string_view address) {
  std::string lower = text::ascii_lower(text::trim(address));
  std::string_view rest = lower;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return "share";
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // The port colon is searched only after a closing bracket, so "[::1]:8080" yields "[::1]".
  const auto bracket = rest.rfind(']');
  const auto colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const std::string_view host = rest.substr(0, colon);
  const std::string web = github_web_host();
  const std::string_view web_name = std::string_view(web).substr(0, web.find(':'));
  if (host == web_name || host == "www." + std::string(web_name)) return "github";
  // Any host containing "gitlab" counts as GitLab, then any whose server key already has a stored
  // token; otherwise the result is "other".
  if (host.find("gitlab") != std::string_view::npos) return "gitlab";
  if (auto key = gitlab_server_key(address); key && core::repo_token_exists(*key)) return "gitlab";
  return "other";
}

// A stored kind of gitlab overrides only an "other" guess, never github or share.
std::string host_kind_text(const GitConfig& config) {
  std::string kind = host_kind_of(config.remote);
  if (kind == "other" && config.host_kind == "gitlab") return "gitlab";
  return kind;
}

std::variant<HostAccount, HostAccessError> host_own_role(const TeamHost& host,
                                                         std::string_view token) {
  HostSession session(host, token);
  return own_role(session);
}

// The own role comes first, and its failure throws. A failure while listing members is kept in
// people.members beside the account. The client is built anew before paging.
HostPeople list_host_people(const TeamHost& host, std::string_view token) {
  HostSession session(host, token);
  auto me = own_role(session);
  if (auto* e = std::get_if<HostAccessError>(&me)) throw host_access_error_text(*e);
  HostPeople people{std::get<HostAccount>(me), std::vector<HostMember>{}};
  if (auto failure = session.build_client()) {
    people.members = *failure;
    return people;
  }
  std::vector<HostMember> found;
  // Stops at MEMBERS_MAX_PAGES even when more pages remain. For GitHub a full page means another
  // may follow; for GitLab, a next-page header must be present.
  for (int page = 1; page <= MEMBERS_MAX_PAGES; ++page) {
    auto answer = session.checked_get(page_url(host, page));
    if (auto* e = std::get_if<HostAccessError>(&answer)) {
      people.members = *e;
      return people;
    }
    const HostAnswer& a = std::get<HostAnswer>(answer);
    size_t elements = 0;
    if (a.body.is_array()) {
      elements = a.body.size();
      for (const auto& element : a.body)
        if (auto m = member_of(host, element)) found.push_back(std::move(*m));
    }
    const bool more = std::holds_alternative<GitHubHost>(host)
                          ? elements == static_cast<size_t>(MEMBERS_PAGE_SIZE)
                          : a.next_page.has_value();
    if (!more) break;
  }
  // Stable sort by login, then unique keeps the first entry of each login in the order returned,
  // so a member listed twice across pages appears once.
  std::stable_sort(found.begin(), found.end(),
                   [](const HostMember& a, const HostMember& b) { return a.login < b.login; });
  found.erase(
      std::unique(found.begin(), found.end(),
                  [](const HostMember& a, const HostMember& b) { return a.login == b.login; }),
      found.end());
  people.members = std::move(found);
  return people;
}

// Forwards to list_host_people unchanged, and blocks on every request it makes.
HostPeople team_members_fetch_blocking(const TeamHost& host, std::string_view token) {
  return list_host_people(host, token);
}

}  // namespace orvu::hosts
