/*
 * Tests ws_list, ws_read and ws_read_binary through the shared fixture. Each test puts files under
 * ws(), calls a command through call_ok or call_error, and compares the JSON answer or the error
 * text. The listing tests cover sort order, entry fields, hidden names, links, times and missing
 * paths. The reading tests cover text decoding, the byte limit, media types and the key order of
 * the written answers. The helpers read names out of entries, set times on a path itself, and
 * fetch the raw readdir order that tied names must keep.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Keeps the entries' own order, since several tests assert that order.
std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
  return out;
}

// Both timespecs are equal, so access and modification times are set alike. AT_SYMLINK_NOFOLLOW
// sets a link's own time and not its target's. The ASSERT returns only from this helper, not from
// the calling test.
void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The order in which the file system enumerates a folder.
std::vector<std::string> enumeration_order(const fs::path& dir) {
  // Drops every name that starts with '.', so ".", ".." and hidden entries are all left out, as in
  // ws_list's answer.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

class Listing : public test::WorkspaceTest {};

// Folders sort before files, and each group sorts by lower-cased name: beta before Zeta, then A,
// b, x.
TEST_F(Listing, FoldersFirstThenFullUnicodeLowerCaseOrder) {
  for (const char* f : {"b", "A", "x"}) put(f, "");
  for (const char* d : {"Zeta", "beta"}) fs::create_directories(ws() / d);
  auto r = call_ok("ws_list", args_of({{"path", ""}}));
  EXPECT_EQ(names_of(r["entries"]), (std::vector<std::string>{"beta", "Zeta", "A", "b", "x"}));
  EXPECT_EQ(r["root"], ws().string());

  // Full lower-casing, compared as UTF-8 bytes: İ lowers to i + U+0307 (before j), the Kelvin
  // sign to k, É to é (after every ASCII letter).
  fs::remove_all(ws());
  // After lower-casing, é begins with byte 0xC3, above every ASCII byte such as z (0x7A), so Émile
  // sorts last. U+0307 follows the i, so "i̇x" sorts before "j".
  for (const char* f : {"j", "\u0130x", "ka", "\u212Ab", "kc", "Zed", "\u00C9mile", "eve"})
    put(f, "");
  r = call_ok("ws_list", args_of({{"path", "."}}));
  EXPECT_EQ(names_of(r["entries"]),
            (std::vector<std::string>{"eve", "\u0130x", "j", "ka", "\u212Ab", "kc", "Zed",
                                      "\u00C9mile"}));
}

// All four names lower to "note", so the sort must keep ties stable: the expected order is the raw
// readdir order, not any order by the original case.
TEST_F(Listing, NamesEqualAfterLowerCasingKeepTheEnumerationOrder) {
  for (const char* f : {"Note", "nOTE", "note", "NOTE"}) put(f, "");
  auto r = call_ok("ws_list", args_of({{"path", ""}}));
  EXPECT_EQ(names_of(r["entries"]), enumeration_order(ws()));
}

// The hidden names .hidden.md and .git are absent from the listing. The link to_sub counts as a
// file, so it sorts among the files by name, after old.md.
TEST_F(Listing, EntriesHiddenNamesLinksAndTimes) {
  put("notes/a.md", "hello");
  put("notes/.hidden.md", "x");
  fs::create_directories(ws() / "notes" / ".git" / "objects");
  fs::create_directories(ws() / "notes" / "sub");
  link("notes/to_sub", ws() / "notes" / "sub");
  set_mtime(ws() / "notes" / "a.md", 1740820500);  // 2025-03-01T09:15:00Z
  put("notes/old.md", "");
  // A time 1000 seconds before the epoch is answered as an empty modified_at, not a formatted
  // date.
  set_mtime(ws() / "notes" / "old.md", -1000);

  auto r = call_ok("ws_list", args_of({{"path", "notes"}}));
  json by_name;
  for (const auto& e : r["entries"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(names_of(r["entries"]), (std::vector<std::string>{"sub", "a.md", "old.md", "to_sub"}));
  EXPECT_EQ(by_name["a.md"], (json{{"name", "a.md"},
                                   {"path", "notes/a.md"},
                                   {"is_dir", false},
                                   {"size", 5},
                                   {"modified_at", "2025-03-01T09:15:00+00:00"}}));
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  // Folders report size 0 whatever they hold.
  EXPECT_EQ(by_name["sub"]["size"], 0);
  // A link to a folder is listed, never as a folder and never followed.
  EXPECT_EQ(by_name["to_sub"]["is_dir"], false);
  EXPECT_EQ(by_name["old.md"]["modified_at"], "");

  // The entry paths keep the caller's folder, separators normalised.
  r = call_ok("ws_list", args_of({{"path", "./notes/"}}));
  // Index 1 is a.md, the first file after the folder sub; the leading "./" and the trailing slash
  // are gone from its path.
  EXPECT_EQ(r["entries"][1]["path"], "notes/a.md");
}

// A missing folder lists as empty and none of its parents are created; a file is refused with "Not
// a directory".
TEST_F(Listing, MissingPathsFilesAndTheRoot) {
  EXPECT_EQ(call_ok("ws_list", args_of({{"path", "nope/deeper"}})),
            (json{{"entries", json::array()}, {"root", ws().string()}}));
  EXPECT_FALSE(fs::exists(ws() / "nope"));

  put("file.md", "x");
  EXPECT_EQ(call_error("ws_list", args_of({{"path", "file.md"}})), "Not a directory");

  // A root request re-creates a missing root; blanks around it still mean the root and never
  // make a folder of blanks.
  fs::remove_all(ws());
  EXPECT_EQ(call_ok("ws_list", args_of({{"path", " . "}}))["entries"], json::array());
  EXPECT_TRUE(fs::is_directory(ws()));
  EXPECT_EQ(test::tree_of(ws()).size(), 0u);

  // A bare object, not wrapped by args_of, lacks the outer args key, so the argument decoder
  // refuses the call before the command runs.
  EXPECT_EQ(call_error("ws_list", json::object()),
            "invalid args `args` for command `ws_list`: command ws_list missing required key args");
}

class Reading : public test::WorkspaceTest {};

TEST_F(Reading, WsReadTexts) {
  // The text is 8 bytes: h, the two bytes of é, llo, CR and LF. ws_read returns it unchanged, CRLF
  // included.
  put("n/a.md", "h\xC3\xA9llo\r\n");
  set_mtime(ws() / "n" / "a.md", 1740820500);
  EXPECT_EQ(call_ok("ws_read", args_of({{"path", "n/a.md"}})),
            (json{{"content", "h\xC3\xA9llo\r\n"},
                  {"size", 8},
                  {"modified_at", "2025-03-01T09:15:00+00:00"}}));

  put("bad.md", "ok \xFF\xFE");
  fs::create_directories(ws() / "folder");
  struct Case {
    const char* path;
    std::string expected;
  };
  // Invalid UTF-8 fails the read. For a folder, the answer wraps the system message without
  // io_text's first ten characters.
  const Case cases[] = {
      {"bad.md", "Failed to read file: stream did not contain valid UTF-8"},
      {"folder", "Failed to read file: " + test::io_text(EISDIR).substr(10)},
      {"missing.md", "Not found: File not found: missing.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_error("ws_read", args_of({{"path", c.path}})), c.expected) << c.path;
}

// ws_read accepts max_bytes but does not apply it: a 2,000,001-byte file comes back whole even
// with max_bytes 1.
TEST_F(Reading, WsReadIgnoresMaxBytes) {
  std::string big(2'000'001, 'x');
  put("big.txt", big);
  auto r = call_ok("ws_read", args_of({{"path", "big.txt"}, {"max_bytes", 1}}));
  EXPECT_EQ(r["content"].get<std::string>().size(), big.size());
}

TEST_F(Reading, WsReadBinaryLimits) {
  struct Case {
    size_t size;
    json max_bytes;
    std::string expected;  // empty: read whole
  };
  // The check compares bytes, but the message states megabytes: the size is rounded up and the
  // limit rounded down. 1,000,001 bytes gives 2 MB, 3,000,001 gives 4 MB, and a limit of 2,999,999
  // gives 2 MB. A size equal to the limit passes, and a null max_bytes lets 5 bytes through.
  const Case cases[] = {
      {1'000'000, 1'000'000, ""},
      {1'000'001, 1'000'000, "too large: 2 MB, at most 1 MB"},
      {1, 0, "too large: 1 MB, at most 0 MB"},
      {0, 0, ""},
      {2'500'000, 2'999'999, ""},
      {3'000'001, 2'999'999, "too large: 4 MB, at most 2 MB"},
      {5, nullptr, ""},
  };
  for (const auto& c : cases) {
    // put overwrites f.bin on each round, so every case reads only its own size.
    put("f.bin", std::string(c.size, '\x07'));
    json a = {{"path", "f.bin"}, {"max_bytes", c.max_bytes}};
    if (c.expected.empty()) {
      auto r = call_ok("ws_read_binary", args_of(a));
      EXPECT_EQ(r["size"], c.size);
      EXPECT_EQ(r["data"].size(), c.size);
    } else {
      EXPECT_EQ(call_error("ws_read_binary", args_of(a)), c.expected) << c.size;
    }
  }
}

TEST_F(Reading, WsReadBinaryBytesAndMediaTypes) {
  // data comes back as a JSON array of unsigned byte values, so 0x80 and 0xff appear as 128 and
  // 255.
  std::string bytes = {'\0', '\x01', '\x7f', '\x80', '\xff'};
  put("Photo.JPG", bytes);
  auto r = call_ok("ws_read_binary", args_of({{"path", "Photo.JPG"}}));
  EXPECT_EQ(r, (json{{"data", {0, 1, 127, 128, 255}}, {"size", 5}, {"mime_type", "image/jpeg"}}));

  struct Case {
    const char* name;
    const char* type;
  };
  // The type follows the last extension, in any case: .tar.gz gives octet-stream because gz is not
  // listed, and so do names with no extension.
  const Case cases[] = {
      {"notes.md", "text/plain"},
      {"a.TXT", "text/plain"},
      {"t.csv", "text/csv"},
      {"d.json", "application/json"},
      {"m.pdf", "application/pdf"},
      {"i.png", "image/png"},
      {"i.jpeg", "image/jpeg"},
      {"i.gif", "image/gif"},
      {"i.webp", "image/webp"},
      {"i.svg", "image/svg+xml"},
      {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"p.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"empty", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    put(c.name, "");
    auto got = call_ok("ws_read_binary", args_of({{"path", c.name}}));
    EXPECT_EQ(got["mime_type"], c.type) << c.name;
    EXPECT_EQ(got["data"], json::array()) << c.name;
    EXPECT_EQ(got["size"], 0) << c.name;
  }
  EXPECT_EQ(call_error("ws_read_binary", args_of({{"path", "nope.png"}})),
            "Not found: File not found: nope.png");
  fs::create_directories(ws() / "dir.png");
  // Unlike ws_read, a folder here gives the bare io_text message without a "Failed to read file"
  // prefix.
  EXPECT_EQ(call_error("ws_read_binary", args_of({{"path", "dir.png"}})), test::io_text(EISDIR));
}

// Answers keep their documented key order in the written text.
TEST_F(Listing, AnswersKeepTheirKeyOrder) {
  write_file(ws() / "a.md", "alpha\n");
  auto text = [](const std::string& command, const json& args) {
    core::Reply reply = test::call(command, test::args_of(args));
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value.dump();
  };
  // Each key is searched for from where the previous key was found, so the check passes only when
  // every key appears in the given order. Orders such as size before modified_at are not
  // alphabetical, so a key-sorted dump would fail them.
  auto keys_in_order = [](const std::string& dumped, std::vector<std::string> keys) {
    size_t at = 0;
    for (const auto& k : keys) {
      size_t found = dumped.find("\"" + k + "\":", at);
      if (found == std::string::npos) return false;
      at = found;
    }
    return true;
  };
  // Only the first entry's keys are checked, since the search stops at the first match of each
  // key.
  EXPECT_TRUE(keys_in_order(text("ws_list", {{"path", ""}}),
                            {"name", "path", "is_dir", "size", "modified_at"}));
  EXPECT_TRUE(keys_in_order(text("ws_read", {{"path", "a.md"}}), {"content", "size", "modified_at"}));
  EXPECT_TRUE(
      keys_in_order(text("ws_read_binary", {{"path", "a.md"}}), {"data", "size", "mime_type"}));
  EXPECT_TRUE(keys_in_order(text("ws_grep", {{"query", "alpha"}}), {"path", "line_number", "line"}));
}

}  // namespace
}  // namespace orvu::workspace
