#include "core/json_strict.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace orvu::json {

namespace {

// The keys of one open object. Objects hold a few keys: a list searched in order is far cheaper
// than a tree of them; past LIST_KEYS a set takes over, so that a hostile object of many keys
// costs no quadratic search.
struct Frame {
  static constexpr std::size_t LIST_KEYS = 32;
  bool object = false;
  std::vector<std::string> keys;                       // while there are at most LIST_KEYS
  std::set<std::string> many;                          // every key, once there are more
  std::size_t current = 0;                             // the key being read, in keys
  std::set<std::string>::const_iterator current_many;  // the same, in many

  void open(bool as_object) {
    object = as_object;
    keys.clear();
    many.clear();
    current = 0;
  }
  // Records the key; false when the object already holds it.
  bool add(const std::string& key) {
    if (many.empty()) {
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it != keys.end()) {
        current = static_cast<std::size_t>(it - keys.begin());
        return false;
      }
      if (keys.size() < LIST_KEYS) {
        keys.push_back(key);
        current = keys.size() - 1;
        return true;
      }
      many.insert(keys.begin(), keys.end());
    }
    auto [it, inserted] = many.insert(key);
    current_many = it;
    return inserted;
  }
  std::string current_key() const {
    if (!object) return {};
    if (!many.empty()) return *current_many;
    return current < keys.size() ? keys[current] : std::string();
  }
};

// The position of the first bracket that opens level limit + 1, outside strings; none when the
// text nests no deeper than limit.
struct TooDeep {
  std::size_t line = 1, column = 0;
};

std::optional<TooDeep> first_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  TooDeep at;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++at.column;
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Deeper input is refused before parsing: whatever walks a parsed value recursively (writing it,
// comparing it, reading records from it) would otherwise run out of stack.
void check_nesting(std::string_view text) {
  if (auto at = first_too_deep(text, MAX_NESTING))
    throw AppError::json(
        fmt::format("recursion limit exceeded at line {} column {}", at->line, at->column));
}

LenientParse parse_impl(std::string_view text) {
  check_nesting(text);
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    throw AppError::json("unexpected byte-order mark at line 1 column 1");

  LenientParse out;
  // Frames are kept when closed, so that the next object at their depth reuses their room.
  std::vector<Frame> stack;
  std::size_t depth = 0;
  auto open = [&](bool object) {
    if (depth == stack.size()) stack.emplace_back();
    stack[depth++].open(object);
  };
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event,
                      nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        open(true);
        return true;
      case E::array_start:
        open(false);
        return true;
      case E::object_end:
      case E::array_end:
        if (depth > 0) --depth;
        return true;
      case E::key: {
        Frame& top = stack[depth - 1];
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!top.add(key)) {
          DuplicateKey dup;
          for (size_t i = 0; i + 1 < depth; ++i) dup.path.push_back(stack[i].current_key());
          dup.key = key;
          out.duplicates.push_back(std::move(dup));
        }
        return true;
      }
      case E::value:
        return true;
    }
    return true;
  };
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: the user sees the message.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    throw AppError::json(what);
  }
  return out;
}

}  // namespace

nlohmann::json parse_strict(std::string_view text) {
  LenientParse parsed = parse_impl(text);
  if (!parsed.duplicates.empty())
    throw AppError::json(fmt::format("duplicate field `{}`", parsed.duplicates.front().key));
  return std::move(parsed.value);
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  return first_too_deep(text, limit).has_value();
}

LenientParse parse_reporting_duplicates(std::string_view text) {
  return parse_impl(text);
}

}  // namespace orvu::json
