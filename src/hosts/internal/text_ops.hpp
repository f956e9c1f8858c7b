// Small text operations of the address rules: ASCII case, trimming and repeated suffixes.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace orvu::hosts::text {

using core::ascii_lower;
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
// The text without every trailing copy of the piece.
std::string_view strip_trailing(std::string_view text, std::string_view piece);
// The text without every leading copy of the piece.
std::string_view strip_leading(std::string_view text, std::string_view piece);
// Unicode White_Space trimmed from both ends.
std::string_view trim(std::string_view text);

}  // namespace orvu::hosts::text
