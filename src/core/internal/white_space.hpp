// Trimming of Unicode white space, for the core's own helpers.
//
// Thread safety: stateless.
#pragma once

#include <string_view>

namespace orvu::core::internal {

// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space code point that starts `s` at `at`, as its length in bytes; 0 for anything
// else, an invalid sequence included (it is kept, never trimmed).
inline std::size_t space_length_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < shortest[len]) return 0;  // an overlong form is not white space
  return is_unicode_space(cp) ? len : 0;
}

inline std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = space_length_at(s, 0);
    if (len == 0) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t len = space_length_at(s, start);
    if (len == 0 || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace orvu::core::internal
