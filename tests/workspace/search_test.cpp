/*
 * Tests the two workspace walks: ws_search matches entry names and ws_grep matches file lines. The
 * cases show which entries each walk skips (hidden names, links, FIFOs, oversized files, some
 * extensions, invalid UTF-8) and the order of results. They cover full Unicode lower-casing of
 * both query and text, line cutting, hit limits, and the walks failing on a folder they cannot
 * open. An inotify watch on the root records which files grep opens, to show that it stops once
 * the limit is reached.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "ws_fixture.hpp"

namespace orvu::workspace {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using nlohmann::json;
using test::args_of;
using test::call_error;
using test::call_ok;

// Sorted, so tests that use it do not depend on walk order.
std::vector<std::string> paths_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& e : items) out.push_back(e["path"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

class Search : public test::WorkspaceTest {};

// Only an entry's own name is matched, case-insensitively. The expected order shows folders first,
// each folder's matches straight after it, then the root's files. report/notes.md is absent
// because only its folder matches, and the hidden folder and hidden file are skipped.
TEST_F(Search, ByNameOnly) {
  put("report.md", "");
  fs::create_directories(ws() / "REPORTS");
  put("REPORTS/q3-report.xlsx", "");
  put("report/notes.md", "");  // under a matching folder, but its own name lacks the word
  put(".hidden/report.md", "");
  put("a/.report.md", "");
  link("report-link", outside());  // matches, listed as it is, never followed

  auto r = call_ok("ws_search", args_of({{"query", "Report"}}));
  std::vector<std::string> names;
  for (const auto& e : r) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"report", "REPORTS", "q3-report.xlsx", "report-link",
                                             "report.md"}));
  EXPECT_EQ(r[0]["is_dir"], true);
  EXPECT_EQ(r[2]["path"], "REPORTS/q3-report.xlsx");
  EXPECT_EQ(r[3]["is_dir"], false);

  // Full lower-casing on both sides.
  put("a/\u00DCBER.md", "");
  // With full lower-casing, ΟΔΟΣ followed by a blank lowers to οδος ending in final ς. So the
  // query with ς matches, while σ followed by a blank does not.
  put("a/\u039F\u0394\u039F\u03A3 notes.md", "");  // ΟΔΟΣ: before a blank Σ lowers to final ς
  EXPECT_EQ(paths_of(call_ok("ws_search", args_of({{"query", "\u00FCber"}}))),
            (std::vector<std::string>{"a/\u00DCBER.md"}));
  EXPECT_EQ(paths_of(call_ok("ws_search", args_of({{"query", "\u03BF\u03B4\u03BF\u03C2"}}))),
            (std::vector<std::string>{"a/\u039F\u0394\u039F\u03A3 notes.md"}));
  EXPECT_EQ(call_ok("ws_search", args_of({{"query", "\u03BF\u03B4\u03BF\u03C3 "}})), json::array());
}

// Folders come first at each level, with a folder's contents right after it: e, then f and f/a.md,
// then b.md. f/.git is skipped.
TEST_F(Search, EmptyQueryListsEveryVisibleEntryFoldersFirst) {
  put("b.md", "");
  put("f/a.md", "");
  put("f/.git/config", "");
  fs::create_directories(ws() / "e");
  auto r = call_ok("ws_search", args_of({{"query", ""}}));
  std::vector<std::string> paths;
  for (const auto& e : r) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"e", "f", "f/a.md", "b.md"}));
}

class Grep : public test::WorkspaceTest {};

// edge.log is 999,993 + 1 + 5 + 1 = 1,000,000 bytes and is searched, while over.log, one byte
// longer, and big.log are not. Also absent: data.bin though its content is text, bad.md with
// invalid UTF-8, the hidden folder, both links and the FIFO. notes.MD matches, so its upper-case
// extension is accepted.
TEST_F(Grep, FixtureTree) {
  put("notes/alpha.md", "first line\r\nThe ALPHA line\r\nno\r\nalpha again\n");
  put("notes.MD", "alpha in upper-case extension");
  put("data.bin", "alpha in a binary");
  put("big.log", std::string(2'000'000, 'x') + "\nalpha\n");
  put("edge.log", std::string(999'993, 'x') + "\nalpha\n");  // exactly 1,000,000 bytes
  put("over.log", std::string(999'994, 'x') + "\nalpha\n");
  put(".hidden/h.md", "alpha hidden");
  put("bad.md", "alpha \xFF");
  put("greek.txt", "\u0391\u039B\u03A6\u0391 upper\nnone\n");
  put("deep/er/x.py", "# ALPHA\n");
  link("link.md", outside() / "secret.md");
  link("linkdir", outside());
  ASSERT_EQ(mkfifo((ws() / "fifo.md").c_str(), 0600), 0);

  auto r = call_ok("ws_grep", args_of({{"query", "ALPHA"}}));
  std::vector<std::string> hits;
  for (const auto& h : r)
    hits.push_back(h["path"].get<std::string>() + ":" +
                   std::to_string(h["line_number"].get<int>()) + ":" +
                   h["line"].get<std::string>());
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"deep/er/x.py:1:# ALPHA", "edge.log:2:alpha",
                                            "notes.MD:1:alpha in upper-case extension",
                                            "notes/alpha.md:2:The ALPHA line",
                                            "notes/alpha.md:4:alpha again"}));

  // The upper-case Greek line matches the lower-case query, and the line comes back as written.
  auto greek = call_ok("ws_grep", args_of({{"query", "\u03B1\u03BB\u03C6\u03B1"}}));
  ASSERT_EQ(greek.size(), 1u);
  EXPECT_EQ(greek[0], (json{{"path", "greek.txt"},
                            {"line_number", 1},
                            {"line", "\u0391\u039B\u03A6\u0391 upper"}}));
}

TEST_F(Grep, HitsOfOneFileComeInLineOrderOneHitPerLine) {
  put("f.md", "x alpha alpha\nalp\nha\n\nALPHA\nlast alpha");
  auto r = call_ok("ws_grep", args_of({{"query", "alpha"}}));
  std::vector<int> lines;
  for (const auto& h : r) lines.push_back(h["line_number"]);
  EXPECT_EQ(lines, (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(r[2]["line"], "last alpha");
  // The same over text that is not all ASCII (a different path through the scan).
  put("f.md", "\u00E9 alpha alpha\nalp\nha\n\nALPHA\nlast alpha");
  lines.clear();
  for (const auto& h : call_ok("ws_grep", args_of({{"query", "alpha"}})))
    lines.push_back(h["line_number"]);
  EXPECT_EQ(lines, (std::vector<int>{1, 5, 6}));
}

// The lowered query must appear within the lowered line. İ lowers to i plus U+0307, so "istanbul"
// misses while the query with U+0307 matches, and "i" alone matches. ß stays ß on both sides.
TEST_F(Grep, FullLowerCasingOnBothSides) {
  struct Case {
    std::string line;
    std::string query;
    bool hit;
  };
  const Case cases[] = {
      {"\u212AIN", "kin", true},             // the Kelvin sign lowers to k
      {"\u0130stanbul", "istanbul", false},  // İ lowers to i + U+0307
      {"\u0130stanbul", "i\u0307stanbul", true},
      {"\u0130", "i", true},
      {"KILN", "kiln", true},
      {"Stra\u00DFE", "stra\u00DFe", true},
      {"\u00DCBERPR\u00DCFUNG der Kammer", "\u00FCberpr\u00FCfung der kammer", true},
      {"\u03A3\u039F\u03A6\u039F\u03A3 x", "\u03C3\u03BF\u03C6\u03BF\u03C2 x", true},  // final ς
      {"\u03A3\u039F\u03A6\u039F\u03A3 x", "\u03C3\u03BF\u03C6\u03BF\u03C3", false},
      {"plain ascii", "\u00FCber", false},
      {"caf\u00E9 ALPHA", "CAF\u00C9 alpha", true},  // the query is lowered too
  };
  for (const auto& c : cases) {
    put("u.md", "before\n" + c.line + "\nafter");
    auto r = call_ok("ws_grep", args_of({{"query", c.query}}));
    if (c.hit) {
      ASSERT_EQ(r.size(), 1u) << c.line << " / " << c.query;
      EXPECT_EQ(r[0]["line_number"], 2);
      EXPECT_EQ(r[0]["line"], c.line);
    } else {
      EXPECT_EQ(r, json::array()) << c.line << " / " << c.query;
    }
  }
}

// Lines longer than 240 bytes are cut to the last whole UTF-8 character within 240 bytes, and "…"
// is added; the CRLF is dropped first. Example: 5 + 234 c gives 239 bytes, é would take bytes 240
// and 241, so the cut falls at 239.
TEST_F(Grep, LongLinesAreCutAtACharacterBoundary) {
  struct Case {
    std::string line;
    std::string expected;
  };
  std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"alpha" + std::string(235, 'a'), "alpha" + std::string(235, 'a')},             // 240: whole
      {"alpha" + std::string(295, 'b'), "alpha" + std::string(235, 'b') + "\u2026"},  // 300
      // Byte 240 is inside é: cut before it.
      {"alpha" + std::string(234, 'c') + e_acute + "zz",
       "alpha" + std::string(234, 'c') + "\u2026"},
      // é ends exactly at 240: kept.
      {"alpha" + std::string(233, 'd') + e_acute + "zz",
       "alpha" + std::string(233, 'd') + e_acute + "\u2026"},
      // A 4-byte character across the cut.
      {"alpha" + std::string(233, 'e') + "\U0001F600", "alpha" + std::string(233, 'e') + "\u2026"},
  };
  for (const auto& c : cases) {
    put("long.txt", c.line + "\r\n");
    auto r = call_ok("ws_grep", args_of({{"query", "alpha"}}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["line"], c.expected) << c.line.size();
  }
}

// Each of the 80 files has the lines "a b" and "alpha". With no limit or a null one, 50 hits come
// back, and limit 0 still gives one. An empty query finds nothing, " " matches each "a b" line,
// and a query with a newline never matches, since text is split into lines. A negative limit is
// refused by the decoder as a u32.
TEST_F(Grep, QueriesAndLimits) {
  for (int i = 0; i < 80; ++i) put("n" + std::to_string(i) + ".md", "a b\nalpha\n");
  struct Case {
    json args;
    size_t hits;
  };
  const Case cases[] = {
      {{{"query", "alpha"}}, 50},
      {{{"query", "alpha"}, {"limit", nullptr}}, 50},
      {{{"query", "alpha"}, {"limit", 0}}, 1},
      {{{"query", "alpha"}, {"limit", 7}}, 7},
      {{{"query", "alpha"}, {"limit", 1000}}, 80},
      {{{"query", ""}}, 0},
      {{{"query", " "}, {"limit", 1000}}, 80},
      {{{"query", "a\nb"}}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_ok("ws_grep", args_of(c.args)).size(), c.hits) << c.args.dump();
  EXPECT_EQ(call_error("ws_grep", args_of({{"query", "x"}, {"limit", -1}})),
            "invalid args `args` for command `ws_grep`: invalid value: integer `-1`, expected u32");
}

// IN_OPEN on the watched root reports the name of each file opened in it. Each file holds two
// hits, so limit 3 should open only two files.
TEST_F(Grep, StopsReadingOnceTheLimitIsReached) {
  for (int i = 0; i < 20; ++i) put("n" + std::to_string(i) + ".md", "alpha\nalpha\n");
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, ws().c_str(), IN_OPEN), 0);

  auto r = call_ok("ws_grep", args_of({{"query", "alpha"}, {"limit", 3}}));
  EXPECT_EQ(r.size(), 3u);
  // Two files give the three hits; no further file is opened.
  std::set<std::string> opened;
  // The buffer is aligned for inotify_event; each record is the header plus len bytes of name. The
  // fd is non-blocking, so read returns -1 once the queue is empty, which ends the loop.
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && !(e->mask & IN_ISDIR)) opened.insert(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(fd);
  EXPECT_EQ(opened.size(), 2u);
  // The first and third hits come from the two files that were opened.
  EXPECT_EQ(opened.count(r[0]["path"].get<std::string>()), 1u);
  EXPECT_EQ(opened.count(r[2]["path"].get<std::string>()), 1u);
}

// With no permissions, the folder cannot be opened, and both walks fail with EACCES rather than
// skip it. Root is not bound by permissions, so the test is skipped for root.
TEST_F(Grep, AFolderThatCannotBeOpenedFailsBothWalks) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put("locked/a.md", "alpha");
  fs::permissions(ws() / "locked", fs::perms::none);
  EXPECT_EQ(call_error("ws_grep", args_of({{"query", "alpha"}})), test::io_text(EACCES));
  EXPECT_EQ(call_error("ws_search", args_of({{"query", "a"}})), test::io_text(EACCES));
}

}  // namespace
}  // namespace orvu::workspace
