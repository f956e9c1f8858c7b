// The strict JSON reader: refuses duplicate object keys, a byte-order mark and trailing text.
// Everything read from outside (calls, strict files) goes through it.
//
// Thread safety: stateless functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::json {

// Arrays and objects nest at most this deep in anything read from outside.
inline constexpr std::size_t MAX_NESTING = 128;

// A key that occurred twice, with the keys of the objects above it (arrays appear as "").
struct DuplicateKey {
  std::vector<std::string> path;
  std::string key;
};

struct LenientParse {
  nlohmann::json value;
  std::vector<DuplicateKey> duplicates;  // the value keeps the first occurrence of each
};

// Parses one JSON text. Throws AppError(Json) on syntax errors, a BOM or trailing text, nesting
// deeper than MAX_NESTING ("recursion limit exceeded at line 1 column 129"), and on the first
// duplicate key ("duplicate field `k`").
nlohmann::json parse_strict(std::string_view text);

// True when arrays and objects nest deeper than limit in text (brackets inside strings do not
// count); for readers that parse leniently but must stay as bounded as the strict one.
bool nests_deeper_than(std::string_view text, std::size_t limit = MAX_NESTING);

// As parse_strict, but duplicate keys are reported to the caller instead of thrown, so that a
// call can fail with the argument that holds them.
LenientParse parse_reporting_duplicates(std::string_view text);

}  // namespace orvu::json
