// Reading JSON that came from another computer (record files of the space's repository) and
// row texts of the database.
//
// Thread safety: stateless.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvu::versions {

inline constexpr int OUTSIDE_JSON_DEPTH_LIMIT = 128;

// Parses the text; AppError(Json) with the reader's message on bad syntax, and when arrays and
// objects nest deeper than 128 levels (deeper values would overrun the stack when written out).
// Duplicate keys keep their first value.
nlohmann::json parse_outside_json(std::string_view text);

}  // namespace orvu::versions
