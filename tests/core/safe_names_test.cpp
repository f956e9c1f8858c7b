#include "core/safe_names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvu::core {
namespace {

using namespace std::string_literals;

struct NameCase {
  std::string input;
  bool plain;
  bool reserved;
  bool safe_name;
  bool safe_path;
};

// One row per input, every check at once: where the checks disagree is where faults hide.
TEST(SafeNames, ChecksOfNamesAndPaths) {
  const NameCase cases[] = {
      // input            plain  reserved safe   path
      {"a.b", true, false, true, true},
      {"", false, false, false, false},
      {".", false, true, false, false},
      {"..", false, true, false, false},
      {"...", true, true, false, true},
      {"a/b", false, false, false, true},
      {"a\\b", false, false, false, false},
      {"notes.md", true, false, true, true},
      {"notes md", true, false, false, true},
      {"CON", true, true, false, true},
      {"con.txt", true, true, false, true},
      {"Com7.log", true, true, false, true},
      {"lpt0", true, true, false, true},
      {"LPT9.tar", true, true, false, true},
      {"nul.tar.gz", true, true, false, true},
      {"aux.json", true, true, false, true},
      {"prn", true, true, false, true},
      {"com10", true, false, true, true},
      {"console", true, false, true, true},
      {"comx", true, false, true, true},
      {"name.", true, true, false, true},
      {"name ", true, true, false, true},
      {"x.", true, true, false, true},
      {"name", true, false, true, true},
      {"ÄÖ", true, false, false, true},
      {"docs/a.pdf", false, false, false, true},
      {"docs/CON", false, false, false, true},
      {"/a", false, false, false, false},
      {"/etc/passwd", false, false, false, false},
      {"a/", false, false, false, false},
      {"a//b", false, false, false, false},
      {"a/../b", false, false, false, false},
      {"../a", false, false, false, false},
      {"./a", false, false, false, false},
      {"a/.", false, true, false, false},
      {"C:/a", false, false, false, false},
      {"C:", true, false, false, false},
      {"a:b", true, false, false, false},
      {"..\\..\\x", false, false, false, false},
      // A NUL byte would cut the name short at the system call.
      {"a\0b"s, false, false, false, false},
      {"a/b\0/../c"s, false, false, false, false},
      // Over-long names are not refused here; the file system has the last word on length.
      {std::string(300, 'a'), true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    EXPECT_EQ(is_plain_name(c.input), c.plain);
    EXPECT_EQ(is_reserved_device_name(c.input), c.reserved);
    EXPECT_EQ(is_safe_file_name(c.input), c.safe_name);
    EXPECT_EQ(is_safe_relative_path(c.input), c.safe_path);
  }
}

TEST(SafeNames, SanitizeReplacesEachCharacterByOneUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report 2024 (final).pdf", "Report_2024__final_.pdf"},
      {"ä", "_"},
      {"a:b*c", "a_b_c"},
      {"", ""},
      {"keep-this_one.TXT09", "keep-this_one.TXT09"},
      {"日本語.md", "___.md"},  // three bytes each, one underscore each
      {"🔑key", "_key"},         // four bytes
      {"a/b\\c", "a_b_c"},
      {"x\xff\xfe"
       "y",
       "x__y"},            // bytes that start no character count one each
      {"\xe6\x97", "__"},  // a cut-off sequence: its bytes count one each
      {"a\0b"s, "a_b"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE("input: \"" + input + "\"");
    EXPECT_EQ(sanitize_file_name(input), expected);
  }
}

}  // namespace
}  // namespace orvu::core
