#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cctype>

#include "workspace/internal/unicode.hpp"

namespace orvu::workspace {
namespace {

// ws_grep skips every line whose raw bytes lack the query's ASCII anchor; that is only sound
// while no other character lowers to ASCII. A change in the Unicode data shows here first.
TEST(LowerCase, OnlyTheListedCharactersLowerToAscii) {
  std::string found;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char in[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(in, n, c);
    for (unsigned char b : lower_case(std::string_view(in, static_cast<size_t>(n))))
      if (b < 0x80) found += static_cast<char>(b);
  }
  EXPECT_EQ(found, ASCII_FROM_NON_ASCII);
}

TEST(LowerCase, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\u00C9MILE", "\u00E9mile"},
      {"\u0130", "i\u0307"},
      {"\u212A", "k"},
      {"\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2"},
      {"\u1E9E", "\u00DF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

// Against the plain definition, over positions on both sides of the sixteen-byte steps.
TEST(LowerCase, FindAsciiCaseless) {
  auto naive = [](std::string_view bytes, std::string_view needle) -> size_t {
    std::string folded;
    ascii_lower_into(bytes, folded);
    return folded.find(needle);
  };
  const std::string needles[] = {
      "a", "ab", "alpha", "x1-", "@", "[", "zz", "z", "0123456789abcdefghij"};
  std::string filler = "..\xC3\xA9__AAbB[]@`{~Z";
  for (const auto& needle : needles) {
    std::string upper = needle;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (size_t at = 0; at < 40; ++at) {
      for (const auto& form : {needle, upper}) {
        std::string hay;
        while (hay.size() < at) hay += filler[hay.size() % filler.size()];
        hay += form;
        hay += "tail";
        EXPECT_EQ(find_ascii_caseless(hay, needle), naive(hay, needle)) << needle << " at " << at;
        std::string cut = hay.substr(0, hay.size() - 5);
        EXPECT_EQ(find_ascii_caseless(cut, needle), naive(cut, needle)) << needle << " cut " << at;
      }
    }
  }
  EXPECT_EQ(find_ascii_caseless("abc", ""), 0u);
  EXPECT_EQ(find_ascii_caseless("ab", "abc"), std::string_view::npos);
  // '@' and '`' differ only in the case bit but are not letters.
  EXPECT_EQ(find_ascii_caseless(std::string(40, '@'), "`"), std::string_view::npos);
  EXPECT_EQ(find_ascii_caseless(std::string(40, '`') + "@", "@"), 40u);
}

}  // namespace
}  // namespace orvu::workspace
