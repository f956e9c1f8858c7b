#include "context/path_scope.hpp"

#include <algorithm>
#include <system_error>

namespace orvu::context {

namespace {

constexpr std::string_view APPDATA_VAR = "$APPDATA";

// One pattern component; literal components come from an expanded "$APPDATA" and may hold
// characters that would otherwise be wildcards.
struct Component {
  std::string text;
  bool literal = false;
};
using Pattern = std::vector<Component>;

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "*" and "?" within one name; both may match a leading dot.
bool match_name(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star_p = p++;
      star_n = n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool match_components(const Pattern& pat, size_t pi, const std::vector<std::string_view>& path,
                      size_t ni) {
  if (pi == pat.size()) return ni == path.size();
  const Component& c = pat[pi];
  if (!c.literal && c.text == "**") {
    // A trailing "**" needs at least one level: "dir/**" is what lies beneath dir, not dir.
    size_t min = pi + 1 == pat.size() ? 1 : 0;
    for (size_t take = min; ni + take <= path.size(); ++take)
      if (match_components(pat, pi + 1, path, ni + take)) return true;
    return false;
  }
  if (ni == path.size()) return false;
  bool ok = c.literal ? c.text == path[ni] : match_name(c.text, path[ni]);
  return ok && match_components(pat, pi + 1, path, ni + 1);
}

Pattern compile(std::string_view text, const std::optional<std::string>& app_data) {
  Pattern pat;
  if (app_data && text.starts_with(APPDATA_VAR) &&
      (text.size() == APPDATA_VAR.size() || text[APPDATA_VAR.size()] == '/')) {
    for (auto part : split(*app_data)) pat.push_back({std::string(part), true});
    text.remove_prefix(APPDATA_VAR.size());
    if (!text.empty())
      text.remove_prefix(1);
    else
      return pat;
  }
  for (auto part : split(text)) pat.push_back({std::string(part), false});
  return pat;
}

bool match_pattern(const Pattern& pat, std::string_view path) {
  return match_components(pat, 0, split(path), 0);
}

// The path with every symbolic link resolved, including a last component that dangles: a
// dangling link is where a write would create its file. Names that do not exist are kept as
// they are. Empty when the links loop.
std::string resolve_links(const std::filesystem::path& normalized) {
  constexpr int MAX_LINKS = 40;
  std::vector<std::string> pending;
  for (auto part : split(normalized.native()))
    if (!part.empty()) pending.emplace_back(part);
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> done;
  int links = 0;
  bool missing = false;  // below a missing name nothing can be a link
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    if (missing) continue;
    std::string current;
    for (const auto& d : done) current += "/" + d;
    std::error_code ec;
    auto st = std::filesystem::symlink_status(current, ec);
    if (ec || !std::filesystem::exists(st)) {
      missing = true;
      continue;
    }
    if (!std::filesystem::is_symlink(st)) continue;
    if (++links > MAX_LINKS) return {};
    auto target = std::filesystem::read_symlink(current, ec);
    if (ec) return {};
    done.pop_back();
    if (target.is_absolute()) done.clear();
    std::vector<std::string> parts;
    for (auto t : split(target.native()))
      if (!t.empty()) parts.emplace_back(t);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
  }
  std::string out;
  for (const auto& d : done) out += "/" + d;
  return out.empty() ? std::string("/") : out;
}

}  // namespace

bool glob_match_path(std::string_view pattern, std::string_view path) {
  return match_pattern(compile(pattern, std::nullopt), path);
}

// A window label is matched like one path name.
bool glob_match_label(std::string_view pattern, std::string_view label) {
  return match_name(pattern, label);
}

std::optional<std::filesystem::path> normalize_absolute(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '/') return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : split(text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return std::filesystem::path("/");
  std::string out;
  for (auto part : kept) {
    out.push_back('/');
    out.append(part);
  }
  return std::filesystem::path(std::move(out));
}

PathScope::PathScope(std::vector<std::string> allow, std::vector<std::string> deny,
                     std::filesystem::path app_data)
    : allow_(std::move(allow)), deny_(std::move(deny)) {
  auto lexical = normalize_absolute(app_data);
  lexical_app_data_ = lexical ? lexical->string() : std::string();
  canonical_app_data_ = lexical ? resolve_links(*lexical) : std::string();
}

bool PathScope::matches(const std::string& app_data, const std::string& path) const {
  if (app_data.empty()) return false;
  auto hit = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
      if (match_pattern(compile(p, app_data), path)) return true;
    return false;
  };
  return hit(allow_) && !hit(deny_);
}

bool PathScope::allows(const std::filesystem::path& path) const {
  auto normalized = normalize_absolute(path);
  if (!normalized) return false;
  if (!matches(lexical_app_data_, normalized->string())) return false;
  // Links resolved: a link inside the folder that points out of it is refused here.
  std::string resolved = resolve_links(*normalized);
  return !resolved.empty() && matches(canonical_app_data_, resolved);
}

}  // namespace orvu::context
