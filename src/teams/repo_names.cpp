/*
 * Builds and checks team host names by walking bytes against an ASCII-only set, so any non-ASCII
 * byte, including each byte of a UTF-8 character, fails every check here.
 */
#include "teams/repo_names.hpp"

#include "core/text.hpp"
#include "teams/host_texts.hpp"

namespace orvu::teams {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool name_char(char c) {
  return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

bool all_name_chars(std::string_view text) {
  for (char c : text)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

std::string team_repo_name(std::string_view space_id) {
  std::string name = host_texts::TEAM_REPO_PREFIX;
  int kept = 0;
  for (char c : space_id) {
    // Other bytes are skipped without counting, so at most eight letters or digits follow the
    // prefix: "AB-cd-12-ef-34" gives the prefix plus "abcd12ef".
    if (kept == 8) break;
    if (!ascii_alnum(c)) continue;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    ++kept;
  }
  return name;
}

bool valid_repo_name(std::string_view name) {
  return !name.empty() && name.size() <= 100 && all_name_chars(name);
}

std::string git_user_for_host(std::string_view kind, const std::optional<std::string>& username) {
  if (kind == "github") return username ? *username : "git";
  if (kind == "gitlab") return "oauth2";
  return "git";
}

std::optional<std::string> github_login_check(std::string_view typed) {
  std::string_view login = core::trim_unicode_space(typed);
  while (!login.empty() && login.front() == '@') login.remove_prefix(1);
  if (login.empty() || login.size() > 39) return std::nullopt;
  if (login.front() == '-' || login.back() == '-') return std::nullopt;
  if (login.find("--") != std::string_view::npos) return std::nullopt;
  for (char c : login)
    if (!ascii_alnum(c) && c != '-') return std::nullopt;
  return std::string(login);
}

bool valid_gitlab_username(std::string_view name) {
  return !name.empty() && name.size() <= 255 && all_name_chars(name);
}

bool valid_gitlab_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // With no slash left, slash is npos and slash - start wraps to a huge count that substr clamps
    // to the rest; "a//b" fails on its empty middle segment and a trailing "/" on its empty last
    // one.
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == ".." || !all_name_chars(segment))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace orvu::teams
