// Text helpers of the import's steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvu::syncimport::internal {

// The first n code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t n);

// True when the path ends with ".json".
bool is_json_path(std::string_view path);

}  // namespace orvu::syncimport::internal
