// Unicode text helpers of the workspace commands: full lower-casing (ICU, root locale, with the
// context-sensitive final sigma and İ to i̇) with a fast path for ASCII, which is most of what
// notes hold.
//
// Thread safety: stateless; may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvu::workspace {

// Input must be valid UTF-8.
std::string lower_case(std::string_view utf8);
void lower_case_into(std::string_view utf8, std::string& out);

bool is_ascii(std::string_view bytes);

// The ASCII characters that full lower-casing also makes of a character that is not ASCII
// (U+0130 to "i" + U+0307, the Kelvin sign to "k"). Every other ASCII character of a lowered
// text comes from that same character, in either case, in the original.
inline constexpr std::string_view ASCII_FROM_NON_ASCII = "ik";
// ASCII letters lowered, every other byte kept; the result has the input's length.
void ascii_lower_into(std::string_view bytes, std::string& out);

// The first position at which bytes holds needle with ASCII letters in either case; needle is
// ASCII with its letters in lower case. npos when there is none.
size_t find_ascii_caseless(std::string_view bytes, std::string_view needle);

}  // namespace orvu::workspace
