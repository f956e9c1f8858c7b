// The source reader and parted files over real folders with links, FIFOs and parts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/error.hpp"
#include "support/temp_dir.hpp"
#include "syncimport/paragraphs.hpp"
#include "syncimport/parted_files.hpp"
#include "syncimport/source.hpp"

namespace orvu::syncimport {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes the bytes exactly.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the whole file; a missing file gives an empty string, because the failed stream yields
// no characters.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// list walks the prefix recursively and sorts by byte, so "C.json" (0x43) comes before "a/x.json"
// and "b.json"; file links, folder links and FIFOs never appear, and a missing prefix or a linked
// folder gives an empty list.
TEST(Source, ListsRegularFilesInByteOrderAndSkipsLinksAndFifos) {
  test::TempDir dir;
  const fs::path root = dir.path() / "src";
  const fs::path outside = dir.path() / "outside";
  put(outside / "secret.json", "{}");
  put(root / "records/t/b.json", "b");
  put(root / "records/t/a/x.json", "x");
  put(root / "records/t/C.json", "C");
  fs::create_symlink(outside / "secret.json", root / "records/t/link.json");
  fs::create_directory_symlink(outside, root / "records/t/dirlink");
  ASSERT_EQ(::mkfifo((root / "records/t/fifo.json").c_str(), 0600), 0);
  Source source(root);
  EXPECT_EQ(
      source.list("records/t/"),
      (std::vector<std::string>{"records/t/C.json", "records/t/a/x.json", "records/t/b.json"}));
  EXPECT_TRUE(source.list("records/none").empty());
  EXPECT_TRUE(source.list("records/t/dirlink").empty());
  EXPECT_EQ(source.read("records/t/b.json"), "b");
  // For a link, a FIFO, a path through a linked folder, a ".." escape, a missing file or the empty
  // path, read throws AppError and try_read returns nothing.
  for (const char* absent :
       {"records/t/link.json", "records/t/fifo.json", "records/t/dirlink/secret.json",
        "records/../outside/secret.json", "records/t/none.json", ""}) {
    EXPECT_THROW(source.read(absent), AppError) << absent;
    EXPECT_FALSE(source.try_read(absent)) << absent;
  }
}

TEST(PartedFiles, LogicalPaths) {
  // A part file and its parts.json index collapse into one base name, placed where the first of
  // them stood; "a.part-7", "a.part-0001" and a bare ".parts.json" stay as ordinary names.
  EXPECT_EQ(
      logical_file_paths({"d/big.bin.part-000", "d/big.bin.parts.json", "d/big.bin.part-001",
                          "d/a.part-7", "d/a.part-0001", ".parts.json", "d/x"}),
      (std::vector<std::string>{"d/big.bin", "d/a.part-7", "d/a.part-0001", ".parts.json", "d/x"}));
}

TEST(PartedFiles, JoinsPartsAndReadsThem) {
  test::TempDir dir;
  const fs::path root = dir.path() / "src";
  put(root / "f/big.bin.parts.json", R"({"parts":3,"size":6})");
  put(root / "f/big.bin.part-000", "ab");
  put(root / "f/big.bin.part-001", "cd");
  put(root / "f/big.bin.part-002", "ef");
  put(root / "f/whole.txt", "whole");
  Source source(root);
  const fs::path dest = dir.path() / "dest";
  // The return value is the byte count (3 parts of 2 bytes gives 6), the relative destination's
  // folders are created, and no ".orvu-partial" file is left behind.
  EXPECT_EQ(join_parts_to_file(source, "f/big.bin", dest, {"sub", "big.bin"}), 6u);
  EXPECT_EQ(slurp(dest / "sub/big.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(dest / "sub/big.bin.orvu-partial"));
  // A file without an index is copied whole, so its byte count is its size, 5.
  EXPECT_EQ(join_parts_to_file(source, "f/whole.txt", dest, {"whole.txt"}), 5u);
  EXPECT_EQ(read_parted_file(source, "f/big.bin"), "abcdef");
  EXPECT_EQ(read_parted_file(source, "f/whole.txt"), "whole");
}

// An index whose parts is 0, negative, missing or not a number, or that is not an object, yields
// an empty result: 0 bytes, an empty destination file and an empty read; only text that is not
// JSON at all throws.
TEST(PartedFiles, BrokenIndexes) {
  test::TempDir dir;
  const fs::path root = dir.path() / "src";
  const char* indexes[] = {R"({"parts":0})", R"({"parts":-1})", R"({})", R"({"parts":"2"})", "[3]"};
  Source source(root);
  const fs::path dest = dir.path() / "dest";
  for (const char* index : indexes) {
    put(root / "f/x.parts.json", index);
    put(root / "f/x.part-000", "data");
    EXPECT_EQ(join_parts_to_file(source, "f/x", dest, {"x"}), 0u) << index;
    EXPECT_EQ(slurp(dest / "x"), "") << index;
    EXPECT_EQ(read_parted_file(source, "f/x"), "") << index;
  }
  put(root / "f/x.parts.json", "{not json");
  EXPECT_THROW(join_parts_to_file(source, "f/x", dest, {"y"}), AppError);
  EXPECT_THROW(read_parted_file(source, "f/x"), AppError);
}

TEST(PartedFiles, FailedJoinLeavesNoPartialAndLinksAreRefused) {
  test::TempDir dir;
  const fs::path root = dir.path() / "src";
  put(root / "f/big.parts.json", R"({"parts":2})");
  put(root / "f/big.part-000", "ab");  // part 001 is missing
  Source source(root);
  const fs::path dest = dir.path() / "dest";
  // A missing part makes the join throw, and neither the final file nor its partial remains.
  EXPECT_THROW(join_parts_to_file(source, "f/big", dest, {"big"}), AppError);
  EXPECT_FALSE(fs::exists(dest / "big"));
  EXPECT_FALSE(fs::exists(dest / "big.orvu-partial"));

  // A link where a destination folder belongs is never followed.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dest / "escape");
  put(root / "f/small", "s");
  // A destination folder that is a link is refused, even for an unparted file, and nothing reaches
  // the link's target.
  EXPECT_THROW(join_parts_to_file(source, "f/small", dest, {"escape", "small"}), AppError);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(Paragraphs, MergeKeepsNewParagraphsOnly) {
  // Only paragraphs not already present are appended, with one blank line between paragraphs;
  // surrounding whitespace is trimmed, so merging with an empty side returns the other side
  // trimmed.
  EXPECT_EQ(merge_paragraphs("A\n\nB\n", "B\n\nC"), "A\n\nB\n\nC");
  EXPECT_EQ(merge_paragraphs("", "  only one  "), "only one");
  EXPECT_EQ(merge_paragraphs("text  \n", ""), "text");
  // "b" is dropped although the only existing paragraph is "abc", and the run of four newlines
  // counts as one paragraph break.
  EXPECT_EQ(merge_paragraphs("abc", "b\n\n\n\nd"), "abc\n\nd");
}

}  // namespace
}  // namespace orvu::syncimport
