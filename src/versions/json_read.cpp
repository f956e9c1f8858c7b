#include "versions/internal/json_read.hpp"

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "versions/texts.hpp"

namespace orvu::versions {

namespace {

// Nesting depth of arrays and objects, brackets inside strings not counted. A scan of the raw
// text, so that a hostile depth is refused before any tree is built.
int max_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text) {
  if (max_depth(text) > OUTSIDE_JSON_DEPTH_LIMIT)
    throw AppError::json(std::string(texts::JSON_TOO_DEEP));
  return json::parse_reporting_duplicates(text).value;
}

}  // namespace orvu::versions
