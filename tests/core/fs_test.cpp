/*
 * Tests the file helpers in core/fs and the SHA-256 helpers. A TempDir holds a root folder and a
 * sibling outside folder containing one file, secret, which no operation below root may read,
 * follow or change. replace_file and ReplacingFile write new content aside and swap it in only on
 * commit, keeping or setting the mode. open_below walks named segments below a root without
 * entering links, and the *_at functions act relative to an opened folder descriptor. names_in and
 * mode_of inspect what is left on disk.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace orvu::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// lstat reports on a link itself, not its target. The mask keeps the permission, setuid, setgid
// and sticky bits and drops the file-type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names of the entries of a folder, to show that nothing was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes comparisons independent of the order in which the directory lists its entries.
  std::sort(out.begin(), out.end());
  return out;
}

class FsTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root() const { return tmp.path() / "root"; }
  fs::path outside() const { return tmp.path() / "outside"; }
  // Each test starts with an empty root and with outside/secret holding "outside", the content
  // later checked to be unchanged.
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
    write_file(outside() / "secret", "outside");
  }
};

// The replacement inherits the old file's 0750. names_in showing only run.sh proves the temporary
// file used for the swap is gone.
TEST_F(FsTest, ReplaceKeepsTheOldModeAndLeavesNoTemporaryFile) {
  const fs::path file = root() / "run.sh";
  write_file(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
  replace_file(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0750u);
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"run.sh"});
}

TEST_F(FsTest, ReplaceGivesANewFileTheModeLessTheUmask) {
  // With umask 027, the requested 0666 becomes 0666 & ~027 = 0640, while 0600 loses no bits and
  // stays 0600. The old mask is restored before any check runs.
  const mode_t old_mask = ::umask(027);
  replace_file(root() / "fresh", "x", 0666);
  replace_file(root() / "private", "x", 0600);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(root() / "fresh"), 0640u);
  EXPECT_EQ(mode_of(root() / "private"), 0600u);
}

// The link at the name is replaced by a regular file, and the file it pointed to keeps its
// content.
TEST_F(FsTest, ReplaceSwapsALinkAtTheNameInsteadOfWritingThroughIt) {
  fs::create_symlink(outside() / "secret", root() / "name");
  replace_file(root() / "name", "mine");
  EXPECT_FALSE(fs::is_symlink(root() / "name"));
  EXPECT_EQ(read_file(root() / "name"), "mine");
  EXPECT_EQ(read_file(outside() / "secret"), "outside");
}

// The ReplacingFile is destroyed without a commit: the old content survives and no partial file
// remains beside it.
TEST_F(FsTest, AnUncommittedReplacementLeavesTheOldFileAlone) {
  write_file(root() / "f", "old");
  {
    ReplacingFile file(root() / "f");
    file.write("half of the new");
  }
  EXPECT_EQ(read_file(root() / "f"), "old");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"f"});
}

TEST_F(FsTest, ReplaceInAMissingFolderFailsWithTheSystemText) {
  try {
    replace_file(root() / "none" / "f", "x");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_NE(e.display().find("No such file or directory"), std::string::npos) << e.display();
  }
}

// commit_file renames the .part file over the target while keeping the target's 0604 mode.
// Committing a .part file that does not exist throws.
TEST_F(FsTest, CommittingAWrittenFileKeepsTheOldMode) {
  write_file(root() / "bundle.zip", "old");
  ASSERT_EQ(::chmod((root() / "bundle.zip").c_str(), 0604), 0);
  write_file(root() / "bundle.zip.part", "new");
  commit_file(root() / "bundle.zip.part", root() / "bundle.zip");
  EXPECT_EQ(read_file(root() / "bundle.zip"), "new");
  EXPECT_EQ(mode_of(root() / "bundle.zip"), 0604u);
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"bundle.zip"});
  EXPECT_THROW(commit_file(root() / "gone.part", root() / "bundle.zip"), AppError);
}

// An explicit set_mode(0755) replaces the 0600 that would otherwise be inherited.
TEST_F(FsTest, ASetModeWinsOverTheOldOne) {
  write_file(root() / "f", "old");
  ASSERT_EQ(::chmod((root() / "f").c_str(), 0600), 0);
  ReplacingFile file(root() / "f");
  file.write("new");
  file.set_mode(0755);
  file.commit();
  EXPECT_EQ(mode_of(root() / "f"), 0755u);
}

// commit_new throws when a file has appeared at the name after the ReplacingFile was made, and
// leaves that file untouched; at a free name it commits normally.
TEST_F(FsTest, ANewFileNeverReplacesOneThatAppearedMeanwhile) {
  ReplacingFile file(root() / "copy");
  file.write("mine");
  write_file(root() / "copy", "theirs");
  EXPECT_THROW(file.commit_new(), AppError);
  EXPECT_EQ(read_file(root() / "copy"), "theirs");

  ReplacingFile free_name(root() / "other");
  free_name.write("mine");
  free_name.commit_new();
  EXPECT_EQ(read_file(root() / "other"), "mine");
}

// Only non-empty names joined by single slashes are accepted. Empty text, a leading or trailing
// slash, an empty segment, "." or ".." segments and an embedded NUL are all refused. "..a" and
// "b.." are ordinary names.
TEST_F(FsTest, SplitRelativeRefusesWhatCouldLeaveTheRoot) {
  using Segments = std::optional<std::vector<std::string>>;
  const std::pair<std::string, Segments> cases[] = {
      {"a", Segments{{"a"}}},
      {"a/b/c.txt", Segments{{"a", "b", "c.txt"}}},
      {"..a/b..", Segments{{"..a", "b.."}}},
      {"", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"./a", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(split_relative(path), expected) << path;
}

// Each way of walking, against a link planted where a folder belongs: nothing outside is reached
// or changed.
TEST_F(FsTest, TheWalkerNeverEntersALink) {
  fs::create_symlink(outside(), root() / "a");
  const std::vector<std::string> segments{"a", "b"};
  // Both Existing and Create must fail at the planted link, and set errno to ELOOP rather than to
  // a "missing" code.
  for (Walk walk : {Walk::Existing, Walk::Create}) {
    errno = 0;
    EXPECT_FALSE(open_below(root(), segments, walk));
    EXPECT_EQ(errno, ELOOP) << "a link is told apart from what is missing";
  }
  EXPECT_TRUE(fs::is_symlink(root() / "a"));
  EXPECT_FALSE(fs::exists(outside() / "b"));

  // CreateReplacingLinks removes the link, creates a and a/b as real folders, and returns an open
  // descriptor to a/b.
  auto made = open_below(root(), segments, Walk::CreateReplacingLinks);
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::is_symlink(root() / "a"));
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b"));
  // The file is written relative to that descriptor, so it lands below root while outside still
  // holds only secret.
  replace_file_at(made->get(), "f", "below");
  EXPECT_EQ(read_file(root() / "a" / "b" / "f"), "below");
  EXPECT_EQ(names_in(outside()), std::vector<std::string>{"secret"});
}

// Existing fails on missing folders, while Create makes them. The third call succeeds even though
// new-root itself does not exist yet.
TEST_F(FsTest, TheWalkerMakesMissingFoldersAndStopsAtAFile) {
  const std::vector<std::string> segments{"x", "y"};
  EXPECT_FALSE(open_below(root(), segments, Walk::Existing));
  EXPECT_TRUE(open_below(root(), segments, Walk::Create));
  EXPECT_TRUE(fs::is_directory(root() / "x" / "y"));
  EXPECT_TRUE(open_below(root() / "new-root", segments, Walk::Create));

  write_file(root() / "file", "mine");
  const std::vector<std::string> through_file{"file", "y"};
  // A regular file in place of a folder makes Create fail with ENOTDIR and CreateReplacingLinks
  // throw; neither mode overwrites the file.
  EXPECT_FALSE(open_below(root(), through_file, Walk::Create));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_THROW(open_below(root(), through_file, Walk::CreateReplacingLinks), AppError);
  EXPECT_EQ(read_file(root() / "file"), "mine");
  EXPECT_FALSE(open_below(root() / "missing", segments, Walk::Existing));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsTest, OnlyRegularFilesAreOpenedForReading) {
  write_file(root() / "plain", "text");
  fs::create_symlink(outside() / "secret", root() / "link");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_directories(root() / "folder");
  // An empty segment list opens the root folder itself.
  const auto dir = open_below(root(), {});
  ASSERT_TRUE(dir);
  EXPECT_EQ(read_regular_at(dir->get(), "plain"), "text");
  // Each entry that is not a regular file is refused with its own errno: ELOOP for the link, ENXIO
  // for the FIFO and the folder, ENOENT for the missing name.
  const std::pair<std::string, int> refused[] = {
      {"link", ELOOP}, {"fifo", ENXIO}, {"folder", ENXIO}, {"missing", ENOENT}};
  for (const auto& [name, err] : refused) {
    errno = 0;
    EXPECT_FALSE(open_regular_at(dir->get(), name)) << name;
    EXPECT_EQ(errno, err) << name;
    EXPECT_EQ(read_regular_at(dir->get(), name), std::nullopt) << name;
  }
  // holds_bytes_at compares the whole content, so the prefix "tex" does not match. Through the
  // link it reports false even though the target holds exactly "outside".
  EXPECT_TRUE(holds_bytes_at(dir->get(), "plain", "text"));
  EXPECT_FALSE(holds_bytes_at(dir->get(), "plain", "tex"));
  EXPECT_FALSE(holds_bytes_at(dir->get(), "link", "outside"));
}

// remove_tree_at deletes links without following them, including a link nested inside the tree. It
// returns false once the name no longer exists, and outside keeps its secret.
TEST_F(FsTest, RemovingATreeRemovesLinksAsLinks) {
  fs::create_directories(root() / "t" / "sub");
  write_file(root() / "t" / "sub" / "f", "x");
  fs::create_symlink(outside(), root() / "t" / "sub" / "out");
  fs::create_symlink(outside(), root() / "top");
  const auto dir = open_below(root(), {});
  ASSERT_TRUE(dir);
  EXPECT_TRUE(remove_tree_at(dir->get(), "t"));
  EXPECT_TRUE(remove_tree_at(dir->get(), "top"));
  EXPECT_FALSE(remove_tree_at(dir->get(), "t"));
  EXPECT_TRUE(names_in(root()).empty());
  EXPECT_EQ(names_in(outside()), std::vector<std::string>{"secret"});
}

TEST_F(FsTest, WholeFileReads) {
  write_file(root() / "f", "bytes");
  EXPECT_EQ(core::read_file(root() / "f"), "bytes");
  EXPECT_EQ(read_file_if(root() / "missing"), std::nullopt);
  // Reading a folder as a file throws; read_file_if turns only a missing file into nullopt.
  EXPECT_THROW(core::read_file(root()), AppError);
  // A FIFO without a writer reads as empty instead of holding the thread.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(core::read_file(root() / "fifo"), "");
}

// Paths are compared component by component, so /a/bc is not within /a/b, a path counts as within
// itself, and a relative path is never within an absolute one.
TEST(FsPaths, IsWithinComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_FALSE(is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(is_within("/a", "/a/b"));
  EXPECT_FALSE(is_within("a/b", "/a"));
}

TEST(Sha256, KnownDigestsWholeStreamedAndFromAFile) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  // The argument to hex counts digest bytes: 12 bytes give the first 24 hex characters of the
  // digest of "abc", fed here in two updates.
  EXPECT_EQ(pieces.hex(12), "ba7816bf8f01cfea414140de");
  test::TempDir tmp;
  write_file(tmp.path() / "f", "abc");
  Fd fd(::open((tmp.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // The digest read from a descriptor reports the number of bytes it hashed along with the hex
  // text.
  const FileDigest d = sha256_of_fd(fd.get());
  EXPECT_EQ(d.hex, sha256_hex("abc"));
  EXPECT_EQ(d.size, 3u);
}

}  // namespace
}  // namespace orvu::core
