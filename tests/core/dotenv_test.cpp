/*
 * Checks the .env loader. load_dotenv_from searches upward from a start folder and loads only the
 * nearest regular .env file into the process environment, leaves variables that are already set
 * untouched, and stops at the first malformed line; load_dotenv does the same starting from the
 * working folder. Each test builds its files in a TempTree, unsets or presets the variables it
 * checks, runs the loader, and compares the result through env. Every variable name is distinct
 * because the whole test process shares one environment.
 */
#include "core/dotenv.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvu::core {
namespace {

namespace fs = std::filesystem;

// Returns nullopt for an unset variable, so expectations can tell unset apart from set to an empty
// string.
std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    // The name combines the process id with a random 32-bit value printed as eight hex digits, so
    // parallel test processes and successive trees in one process get different folders.
    root_ = fs::temp_directory_path() / fmt::format("orvu_dotenv_{}_{:08x}", ::getpid(), rd());
    fs::create_directories(root_);
  }
  ~TempTree() {
    // The error_code overload keeps the destructor from throwing; a removal that fails is simply
    // ignored.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Copying is deleted so that exactly one destructor removes the folder.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }

  void dir(const std::string& relative) const { fs::create_directories(root_ / relative); }

  void file(const std::string& relative, const std::string& content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // Binary mode writes CR LF pairs and the byte order mark exactly as given.
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  fs::path root_;
};

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One search scenario: the files and extra folders to create under the tree, the start folder
// relative to it, variables set beforehand, and the expected results.
struct FindCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::vector<std::string> dirs;
  std::string start;
  std::vector<std::pair<std::string, std::string>> preset;  // already in the environment
  Vars expect;                                              // nullopt: must stay unset
};

TEST(Dotenv, LoadsTheNearestFileOnly) {
  const FindCase cases[] = {
      {"no file up to the root; a sibling's does not count",
       {{"other/.env", "DOTENV_NONE_SIBLING=1\n"}},
       {"a/b"},
       "a/b",
       {},
       {{"DOTENV_NONE_SIBLING", std::nullopt}}},
      {"file in the start folder",
       {{"a/.env", "DOTENV_HERE=here\n"}},
       {},
       "a",
       {},
       {{"DOTENV_HERE", "here"}}},
      {"file in a parent",
       {{".env", "DOTENV_PARENT=up\n"}},
       {"a/b"},
       "a/b",
       {},
       {{"DOTENV_PARENT", "up"}}},
      {"nearest wins and farther files are not merged",
       {{".env", "DOTENV_NEAR_A=outer\nDOTENV_NEAR_B=outer\n"},
        {"a/.env", "DOTENV_NEAR_A=inner\n"}},
       {"a/b"},
       "a/b",
       {},
       {{"DOTENV_NEAR_A", "inner"}, {"DOTENV_NEAR_B", std::nullopt}}},
      {"a folder named .env is passed over",
       {{".env", "DOTENV_DIR_SKIPPED=file\n"}},
       {"a/.env"},
       "a",
       {},
       {{"DOTENV_DIR_SKIPPED", "file"}}},
      {"start folder written with dots and a trailing slash",
       {{"a/.env", "DOTENV_DOTTED_START=yes\n"}},
       {"a/b"},
       "a/./b/",
       {},
       {{"DOTENV_DOTTED_START", "yes"}}},
      {"a variable already set keeps its value",
       {{".env", "DOTENV_EXISTING_A=file\nDOTENV_EXISTING_B=file\n"}},
       {},
       "",
       {{"DOTENV_EXISTING_A", "shell"}},
       {{"DOTENV_EXISTING_A", "shell"}, {"DOTENV_EXISTING_B", "file"}}},
      {"the third line is malformed: loading stops there",
       {{".env", "DOTENV_THIRD_A=1\nDOTENV_THIRD_B=2\nthis line is wrong\nDOTENV_THIRD_C=3\n"}},
       {},
       "",
       {},
       {{"DOTENV_THIRD_A", "1"}, {"DOTENV_THIRD_B", "2"}, {"DOTENV_THIRD_C", std::nullopt}}},
  };
  // Each case gets its own TempTree, which is removed at the end of the iteration, so no case sees
  // another case's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempTree tree;
    for (const auto& d : c.dirs) tree.dir(d);
    for (const auto& [path, content] : c.files) tree.file(path, content);
    // Expected names are unset first, so a value left by an earlier case or by the shell cannot
    // pass by accident. The presets are applied afterwards, so DOTENV_EXISTING_A ends up holding
    // "shell" before the load runs.
    for (const auto& [name, _] : c.expect) ::unsetenv(name.c_str());
    for (const auto& [name, value] : c.preset) ::setenv(name.c_str(), value.c_str(), 1);

    load_dotenv_from(tree.root() / c.start);

    for (const auto& [name, value] : c.expect) EXPECT_EQ(env(name), value) << name;
  }
}

// The raw text depends on its trailing spaces and tabs, its empty line and its missing final
// newline; reformatting it changes what is tested.
TEST(Dotenv, ReadsEveryValueForm) {
  const TempTree tree;
  tree.file(".env", R"(# a comment
   # an indented comment

DOTENV_Q_PLAIN=plain
DOTENV_Q_TRIM =   spaced value   
	DOTENV_Q_TABS	=	tabbed	
DOTENV_Q_COMMENT=value # a comment
DOTENV_Q_HASH=a#b
DOTENV_Q_LEADING_HASH=#x
DOTENV_Q_EMPTY=
DOTENV_Q_EMPTY_COMMENT= # nothing
export DOTENV_Q_EXPORT=exported
export	 DOTENV_Q_EXPORT_TAB=tab
DOTENV_Q_EQUALS=a=b=c
DOTENV_Q_INNER_QUOTE=it's "fine"
DOTENV_Q_SINGLE='  lit \n $HOME "x" # kept  '
DOTENV_Q_SINGLE_COMMENT='v'   # trailing
DOTENV_Q_DOUBLE="l1\nl2 \"q\" back\\slash \$HOME \'s\' t\tab"
DOTENV_Q_DOUBLE_HASH="a # b" # trailing
DOTENV_Q_UNKNOWN_ESCAPE="C:\Users\x"
DOTENV_Q_MULTI="first
second"
DOTENV_Q_MULTI_SINGLE='one
two'
DOTENV_Q_DOTTED.NAME=dot
DOTENV_Q_DUP=first
DOTENV_Q_DUP=second
DOTENV_Q_LAST=end)");
  const Vars expect = {
      {"DOTENV_Q_PLAIN", "plain"},
      {"DOTENV_Q_TRIM", "spaced value"},
      {"DOTENV_Q_TABS", "tabbed"},
      {"DOTENV_Q_COMMENT", "value"},
      {"DOTENV_Q_HASH", "a#b"},
      {"DOTENV_Q_LEADING_HASH", "#x"},
      {"DOTENV_Q_EMPTY", ""},
      {"DOTENV_Q_EMPTY_COMMENT", ""},
      {"DOTENV_Q_EXPORT", "exported"},
      {"DOTENV_Q_EXPORT_TAB", "tab"},
      {"DOTENV_Q_EQUALS", "a=b=c"},
      {"DOTENV_Q_INNER_QUOTE", "it's \"fine\""},
      {"DOTENV_Q_SINGLE", R"(  lit \n $HOME "x" # kept  )"},
      {"DOTENV_Q_SINGLE_COMMENT", "v"},
      {"DOTENV_Q_DOUBLE", "l1\nl2 \"q\" back\\slash $HOME 's' t\tab"},
      {"DOTENV_Q_DOUBLE_HASH", "a # b"},
      {"DOTENV_Q_UNKNOWN_ESCAPE", R"(C:\Users\x)"},
      {"DOTENV_Q_MULTI", "first\nsecond"},
      {"DOTENV_Q_MULTI_SINGLE", "one\ntwo"},
      {"DOTENV_Q_DOTTED.NAME", "dot"},
      {"DOTENV_Q_DUP", "first"},  // the first setting is in the environment when the second comes
      {"DOTENV_Q_LAST", "end"},   // no newline at the end of the file
  };
  // The variables are cleared first, so each one must come from the file. This matters most for
  // DOTENV_Q_DUP, whose second setting is skipped only because the first one is already set.
  for (const auto& [name, _] : expect) ::unsetenv(name.c_str());

  load_dotenv_from(tree.root());

  for (const auto& [name, value] : expect) EXPECT_EQ(env(name), value) << name;
}

// A UTF-8 byte order mark before the first name, and CR before each LF, must not become part of a
// name or a value.
TEST(Dotenv, ReadsCrlfFilesWithAByteOrderMark) {
  const TempTree tree;
  tree.file(".env",
            "\xEF\xBB\xBF"
            "DOTENV_CRLF_A=1\r\nDOTENV_CRLF_B=\"x\"\r\nDOTENV_CRLF_C='y' # c\r\n");
  for (const char* name : {"DOTENV_CRLF_A", "DOTENV_CRLF_B", "DOTENV_CRLF_C"}) ::unsetenv(name);

  load_dotenv_from(tree.root());

  EXPECT_EQ(env("DOTENV_CRLF_A"), "1");
  EXPECT_EQ(env("DOTENV_CRLF_B"), "x");
  EXPECT_EQ(env("DOTENV_CRLF_C"), "y");
}

// Each malformed line sits between a BEFORE and an AFTER assignment. BEFORE must be set and AFTER
// must not, which shows that loading stops at the bad line but keeps what it had already loaded.
TEST(Dotenv, StopsAtEachKindOfMalformedLine) {
  const char* const malformed[] = {
      "no equals sign",
      "DOTENV_NAME_ONLY",
      "export",
      "BAD-NAME=1",
      "=value",
      "DOTENV_X='unterminated",
      "DOTENV_X=\"unterminated",
      "DOTENV_X=\"ends with a backslash\\",
      "DOTENV_X='quoted' trailing",
      "DOTENV_X=\"quoted\"trailing",
  };
  int index = 0;
  for (const char* line : malformed) {
    SCOPED_TRACE(line);
    // Numbered names give each malformed line its own pair, so one iteration's results cannot
    // satisfy the next.
    const std::string before = fmt::format("DOTENV_BAD{}_BEFORE", index);
    const std::string after = fmt::format("DOTENV_BAD{}_AFTER", index);
    ++index;
    ::unsetenv(before.c_str());
    ::unsetenv(after.c_str());
    const TempTree tree;
    tree.file(".env", fmt::format("{}=1\n{}\n{}=1\n", before, line, after));

    load_dotenv_from(tree.root());

    EXPECT_EQ(env(before), "1");
    EXPECT_EQ(env(after), std::nullopt);
  }
}

// The .env sits two levels above the working folder, so load_dotenv must search upward from the
// current path.
TEST(Dotenv, LoadDotenvStartsAtTheWorkingFolder) {
  const TempTree tree;
  tree.file(".env", "DOTENV_FROM_CWD=found\n");
  tree.dir("work/sub");
  ::unsetenv("DOTENV_FROM_CWD");
  const fs::path previous = fs::current_path();
  fs::current_path(tree.root() / "work/sub");

  load_dotenv();

  // The working folder is restored before the check, so a failure does not leave the process
  // inside a folder the TempTree is about to remove.
  fs::current_path(previous);
  EXPECT_EQ(env("DOTENV_FROM_CWD"), "found");
}

}  // namespace
}  // namespace orvu::core
