/*
 * Parses a filter text of comma-separated directives, optionally followed by '/' and a regular
 * expression, into a Filter that decides whether a record is logged. parse splits at the first '/'
 * only, so any later '/' belongs to the expression. It reads each directive as a bare level, a
 * bare target or target=level. It then keeps the last directive per target, sorts by target length
 * and caches the highest level. enabled checks that cached level first, then walks from the
 * longest target back; matches_message applies the expression.
 */
#include "core/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>

namespace orvu::log {

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // Lowers ASCII case first, so "WARN" and "Warn" both read as Warn.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Filter Filter::parse(std::string_view text, std::vector<std::string>* warnings) {
  Filter filter;
  std::string_view directives = text;
  std::optional<std::string_view> pattern;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    directives = text.substr(0, slash);
    pattern = text.substr(slash + 1);
  }
  size_t start = 0;
  // Using <= lets the piece after the last comma be visited; the step below sets start past the
  // end to stop. For "a,b": "a", start 2; then no comma, "b", start 4, loop ends. An empty text
  // yields one empty part, skipped.
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    std::string_view part = trim(directives.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level applies to every target; a bare name enables everything for that target.
      if (auto level = parse_level(part)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level_text = trim(part.substr(eq + 1));
    // A second '=' as in "a=b=c" makes the whole directive invalid rather than splitting it.
    if (part.find('=', eq + 1) != std::string_view::npos) {
      if (warnings)
        warnings->push_back(fmt::format("invalid logging directive '{}', ignoring it", part));
      continue;
    }
    // "target=" with nothing after '=' enables every level for that target, as a bare name does.
    auto level = level_text.empty() ? std::optional<Level>(Level::Trace) : parse_level(level_text);
    if (!level) {
      if (warnings)
        warnings->push_back(fmt::format("invalid logging directive '{}', ignoring it", level_text));
      continue;
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  if (pattern) {
    // An expression that fails to compile is reported and dropped, so every message then passes.
    auto re = std::make_shared<re2::RE2>(std::string(*pattern), re2::RE2::Quiet);
    if (re->ok()) {
      filter.pattern_ = std::move(re);
    } else if (warnings) {
      warnings->push_back(fmt::format("invalid regex filter - {}", re->error()));
    }
  }
  // Later directives for the same target replace earlier ones; then sort so the most specific
  // target is found first when walking from the back.
  std::vector<Directive> unique;
  for (auto& d : filter.directives_) {
    auto it = std::find_if(unique.begin(), unique.end(),
                           [&](const Directive& u) { return u.target == d.target; });
    if (it != unique.end())
      *it = d;
    else
      unique.push_back(d);
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() < b.target.size();
  });
  filter.directives_ = std::move(unique);
  // Stays Off when no directive survives, which makes enabled refuse every level.
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level > max_level_) return false;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // A plain byte prefix test: directive "db" also covers target "dbx", and the empty target
    // covers all. With {"" Warn, "db" Debug}, enabled(Debug, "db::pool") meets "db" first and
    // returns true.
    if (target.substr(0, it->target.size()) == it->target) return level <= it->level;
  }
  // No directive's target is a prefix of this target.
  return false;
}

bool Filter::matches_message(std::string_view message) const {
  if (!pattern_) return true;
  // PartialMatch succeeds when the expression matches anywhere in the message, not only the whole
  // of it.
  return re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern_);
}

}  // namespace orvu::log
