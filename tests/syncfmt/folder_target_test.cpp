// The folder target and the parts format on real files: skip-when-identical, the parts rules,
// links planted below the root, and the recursive listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/error.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {
namespace {

namespace fs = std::filesystem;

// Exercises FolderTarget and the parts format on real files in a temporary folder: write skips
// identical bytes and keeps a file's mode, copy skips a destination of the same size that is not
// older than its source, removal and trimming follow the numbered parts, links below the root are
// replaced rather than followed, and bad relative paths are refused. Tree bundles a temp dir, a
// repo root inside it and a target over that root; at() maps a relative path to disk, and put()
// writes straight to disk, bypassing the target, to plant state. set_mtime and mtime_ns set and
// read times without following links, so tests can tell whether a file was rewritten.
struct Tree {
  test::TempDir dir;
  // The root is not created here; it appears on the target's first write or by an explicit
  // create_directories.
  fs::path root = dir.path() / "repo";
  FolderTarget target{root};
  fs::path at(const std::string& rel) const { return root / rel; }
  void put(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(at(rel).parent_path());
    test::write_file(at(rel), bytes);
  }
};

// Both the access and modification times are set to whole seconds, and AT_SYMLINK_NOFOLLOW changes
// a link's own times.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// lstat reads the link itself; a path that cannot be read leaves st zeroed, giving 0.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

TEST(FolderTarget, WriteSkipsIdenticalBytes) {
  Tree t;
  t.target.write_file("records/kb_nodes/a.json", "abc");
  EXPECT_EQ(test::read_file(t.at("records/kb_nodes/a.json")), "abc");
  // The time is pushed back so that any rewrite would show as a new time.
  set_mtime(t.at("records/kb_nodes/a.json"), 1000);
  t.target.write_file("records/kb_nodes/a.json", "abc");
  // Same bytes, so nothing is written: the time stays at 1000 s, which is 1000'000'000'000 ns.
  EXPECT_EQ(mtime_ns(t.at("records/kb_nodes/a.json")), 1000'000'000'000LL);
  t.target.write_file("records/kb_nodes/a.json", "ab");  // a prefix differs
  EXPECT_EQ(test::read_file(t.at("records/kb_nodes/a.json")), "ab");
  EXPECT_EQ(t.target.read_file("records/kb_nodes/a.json"), "ab");
  // An absent file reads as nullopt rather than throwing.
  EXPECT_EQ(t.target.read_file("records/kb_nodes/none.json"), std::nullopt);
  // The mode of a replaced file stays.
  ::chmod(t.at("records/kb_nodes/a.json").c_str(), 0750);
  t.target.write_file("records/kb_nodes/a.json", "new");
  struct stat st {};
  ::stat(t.at("records/kb_nodes/a.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.at("records/kb_nodes")), {}), 1);
}

TEST(FolderTarget, CopySkipsAnUpToDateDestination) {
  Tree t;
  const fs::path src = t.dir.path() / "src.bin";
  test::write_file(src, "12345");
  set_mtime(src, 2000);
  // copy_file returns the byte count of the source, 5 here.
  EXPECT_EQ(t.target.copy_file("files/documents/a.bin", src), 5u);
  // Same length, not older: left alone (even with other bytes).
  t.put("files/documents/a.bin", "xxxxx");
  set_mtime(t.at("files/documents/a.bin"), 2000);
  // Same size (5) and same time as the source (2000 s), so the copy is skipped even though the
  // bytes differ, and it still returns 5.
  EXPECT_EQ(t.target.copy_file("files/documents/a.bin", src), 5u);
  EXPECT_EQ(test::read_file(t.at("files/documents/a.bin")), "xxxxx");
  // Older: copied again.
  set_mtime(t.at("files/documents/a.bin"), 1999);
  EXPECT_EQ(t.target.copy_file("files/documents/a.bin", src), 5u);
  EXPECT_EQ(test::read_file(t.at("files/documents/a.bin")), "12345");
  // A folder of the same name is never up to date; the copy fails rather than replace it.
  fs::create_directories(t.at("files/documents/dir.bin"));
  EXPECT_THROW(t.target.copy_file("files/documents/dir.bin", src), AppError);
  // A missing source fails before anything is created but the parent folders.
  EXPECT_THROW(t.target.copy_file("files/x/none.bin", t.dir.path() / "none"), AppError);
  // The parent folders are created before the source is found missing.
  EXPECT_TRUE(fs::is_directory(t.at("files/x")));
  EXPECT_FALSE(fs::exists(t.at("files/x/none.bin")));
}

TEST(FolderTarget, RemoveAndTrimParts) {
  Tree t;
  for (const char* p : {"w/a", "w/a.parts.json", "w/a.part-000", "w/a.part-001", "w/a.part-003"})
    t.put(p, "x");
  // Removes the file, its parts index and parts numbered from 000 upward until the first missing
  // number; 002 is absent, so 003 survives.
  t.target.remove_file("w/a");
  EXPECT_FALSE(fs::exists(t.at("w/a")));
  EXPECT_FALSE(fs::exists(t.at("w/a.parts.json")));
  EXPECT_FALSE(fs::exists(t.at("w/a.part-001")));
  EXPECT_TRUE(fs::exists(t.at("w/a.part-003")));  // stops at the gap
  // A missing file or missing folder is not an error.
  t.target.remove_file("w/never");
  t.target.remove_file("nowhere/never");

  for (const char* p : {"w/b", "w/b.parts.json", "w/b.part-000", "w/b.part-001", "w/b.part-002"})
    t.put(p, "x");
  // With a count of 2, the whole file goes and the index stays; parts numbered below 2 stay and
  // those from 2 upward go.
  t.target.trim_parts("w/b", 2);
  EXPECT_FALSE(fs::exists(t.at("w/b")));
  EXPECT_TRUE(fs::exists(t.at("w/b.parts.json")));
  EXPECT_TRUE(fs::exists(t.at("w/b.part-001")));
  EXPECT_FALSE(fs::exists(t.at("w/b.part-002")));
  t.put("w/b", "whole");
  // With nullopt, the whole file stays, and the index and every part go.
  t.target.trim_parts("w/b", std::nullopt);
  EXPECT_TRUE(fs::exists(t.at("w/b")));
  EXPECT_FALSE(fs::exists(t.at("w/b.parts.json")));
  EXPECT_FALSE(fs::exists(t.at("w/b.part-000")));
}

// A teammate's commit can plant links; nothing is ever written, read or removed through one.
TEST(FolderTarget, LinksBelowTheRootAreNeverFollowed) {
  Tree t;
  const fs::path outside = t.dir.path() / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "victim.json", "keep");
  fs::create_directories(t.root);
  // The records folder becomes a link to a folder outside the root, and note.md a link to a file
  // outside it.
  fs::create_directory_symlink(outside, t.at("records"));
  fs::create_directories(t.at("workspace"));
  fs::create_symlink(outside / "victim.json", t.at("workspace/note.md"));

  EXPECT_EQ(t.target.read_file("records/victim.json"), std::nullopt);
  EXPECT_EQ(t.target.read_file("workspace/note.md"), std::nullopt);
  t.target.remove_file("records/victim.json");
  // Removing or trimming through the link leaves the outside file as it was.
  t.target.trim_parts("records/victim.json", 0);
  EXPECT_EQ(test::read_file(outside / "victim.json"), "keep");

  t.target.write_file("records/victim.json", "new");  // the link becomes a real folder
  EXPECT_FALSE(fs::is_symlink(t.at("records")));
  EXPECT_EQ(test::read_file(t.at("records/victim.json")), "new");
  t.target.write_file("workspace/note.md", "keep");  // same bytes as the link's target
  EXPECT_FALSE(fs::is_symlink(t.at("workspace/note.md")));
  // The outside file still says keep: the link was replaced, not written through.
  EXPECT_EQ(test::read_file(outside / "victim.json"), "keep");

  fs::create_symlink(outside / "victim.json", t.at("workspace/copy.md"));
  const fs::path src = t.dir.path() / "src";
  test::write_file(src, "copied");
  // Copying over a file link also replaces the link with a real file.
  t.target.copy_file("workspace/copy.md", src);
  EXPECT_FALSE(fs::is_symlink(t.at("workspace/copy.md")));
  EXPECT_EQ(test::read_file(outside / "victim.json"), "keep");
  // Nothing new was created in the outside folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);

  // A parent step, an empty segment, an empty path, an absolute path, a dot segment and a
  // backslash each make write throw and read give nullopt.
  for (const char* bad : {"../x", "a/../x", "a//b", "", "/abs", "a/./b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(t.target.write_file(bad, "x"), AppError);
    EXPECT_EQ(t.target.read_file(bad), std::nullopt);
  }
}

TEST(Parts, LargeFilesTravelInPieces) {
  Tree t;
  const fs::path src = t.dir.path() / "big";
  // A part size of 10 bytes keeps the files small.
  constexpr std::uint64_t part = 10;
  auto make = [&](size_t n) { test::write_file(src, std::string(n, 'a')); };

  make(10);  // exactly the part size: whole
  EXPECT_EQ(put_file_in_parts(t.target, "files/documents/big", src, part), 10u);
  EXPECT_TRUE(fs::exists(t.at("files/documents/big")));

  make(21);
  EXPECT_EQ(put_file_in_parts(t.target, "files/documents/big", src, part), 21u);
  EXPECT_FALSE(fs::exists(t.at("files/documents/big")));  // the whole copy went
  // 21 bytes split as 10 + 10 + 1 into parts 000, 001 and 002.
  EXPECT_EQ(test::read_file(t.at("files/documents/big.part-000")).size(), 10u);
  EXPECT_EQ(test::read_file(t.at("files/documents/big.part-002")), "a");
  // The index records the part count and the total size as compact JSON.
  EXPECT_EQ(test::read_file(t.at("files/documents/big.parts.json")), R"({"parts":3,"size":21})");

  make(20);  // two full pieces, no empty third one; the old third one goes
  put_file_in_parts(t.target, "files/documents/big", src, part);
  EXPECT_FALSE(fs::exists(t.at("files/documents/big.part-002")));
  EXPECT_EQ(read_parts_index(test::read_file(t.at("files/documents/big.parts.json"))).parts, 2u);

  make(0);  // stored whole again: the pieces and the index go
  put_file_in_parts(t.target, "files/documents/big", src, part);
  EXPECT_TRUE(fs::exists(t.at("files/documents/big")));
  EXPECT_FALSE(fs::exists(t.at("files/documents/big.parts.json")));
  EXPECT_FALSE(fs::exists(t.at("files/documents/big.part-000")));

  // 10011 bytes make 1002 parts, 000 to 1001, so numbers above 999 take four digits.
  make(10 * 1001 + 1);
  put_file_in_parts(t.target, "many", src, part);
  EXPECT_TRUE(fs::exists(t.at("many.part-1000")));
  EXPECT_TRUE(fs::exists(t.at("many.part-1001")));

  // A missing source throws.
  EXPECT_THROW(put_file_in_parts(t.target, "x", t.dir.path() / "missing", part), AppError);
}

TEST(Parts, FingerprintsAndListing) {
  test::TempDir d;
  // The short form has 24 hex digits; the full one has 64.
  EXPECT_EQ(short_sha256_hex("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(sha256_hex("abc").size(), 64u);
  const fs::path f = d.path() / "f";
  test::write_file(f, "abc");
  set_mtime(f, 1'700'000'000);
  // The fingerprint is mtime in milliseconds, a bar, then the short hash of the given contents:
  // 1'700'000'000 s becomes 1700000000000.
  EXPECT_EQ(file_fingerprint(f, "abc"), "1700000000000|ba7816bf8f01cfea414140de");
  set_mtime(f, -5);
  // A negative mtime leaves the stamp before the bar empty.
  EXPECT_EQ(file_fingerprint(f, "abc"), "|ba7816bf8f01cfea414140de");
  // A missing file has an empty stamp.
  EXPECT_EQ(file_stamp(d.path() / "none"), "");

  for (const char* p : {"a/x", "a.txt", "b", ".git/config", "sub/.orvu/y", "sub/.git", "sub/z"}) {
    fs::create_directories((d.path() / p).parent_path());
    test::write_file(d.path() / p, "x");
  }
  fs::create_directory_symlink(d.path() / "a", d.path() / "link");
  std::vector<std::string> out;
  constexpr std::string_view skip[] = {".orvu", ".git"};
  // Paths come out relative to the first argument. The skip names drop folders at any depth (.git
  // at the top, sub/.orvu), but the file sub/.git is kept, and the link folder is not entered; f
  // is the file from above.
  list_files_recursive(d.path(), d.path(), skip, out);
  EXPECT_EQ(out, (std::vector<std::string>{"a/x", "a.txt", "b", "f", "sub/.git", "sub/z"}));
  out.clear();
  // Starting inside sub still gives paths relative to d, and an empty skip list keeps .orvu.
  list_files_recursive(d.path(), d.path() / "sub", {}, out);
  EXPECT_EQ(out, (std::vector<std::string>{"sub/.git", "sub/.orvu/y", "sub/z"}));
  out.clear();
  list_files_recursive(d.path(), d.path() / "missing", {}, out);
  // Neither a missing start folder nor a link start folder adds anything.
  list_files_recursive(d.path(), d.path() / "link", {}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvu::syncfmt
