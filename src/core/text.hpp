// Small text helpers shared by every folder: UTF-8 repair, ASCII case and base64.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::core {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text without leading and trailing Unicode White_Space. U+FEFF is not white space: a stray
// byte-order mark stays and makes a text unreadable rather than silently vanishing.
std::string_view trim_unicode_space(std::string_view text);

// Only A-Z become a-z: names, schemes and header keys, never text in a person's language.
std::string ascii_lower(std::string_view text);

// Standard base64 (RFC 4648 alphabet, padded).
std::string base64_encode(std::string_view bytes);
// Strict decoding; nullopt on any character outside the alphabet or a bad length.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvu::core
