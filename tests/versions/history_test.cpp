/*
 * Checks reading a space's git sync repository: listing the commits that touched one file, newest
 * first, with time, author label and size, and reading a file's text at a given commit. Each test
 * builds its repository through SyncRepo, whose commit takes the date and author, so times and
 * labels are fixed. Failures surface as AppError, whose kind and display text are checked.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "repo_fixture.hpp"
#include "versions/history.hpp"

namespace orvu::versions {
namespace {

class History : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  // tmp_ is declared first, so it exists before repo_ builds its folder inside it.
  test::SyncRepo repo_{tmp_.path() / "repo"};
};

std::vector<std::string> ids(const std::vector<RepositoryVersion>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

TEST_F(History, ListsCommitsThatChangeTheFileNewestFirst) {
  const std::string file = "records/kb_nodes/n_1.json";
  repo_.put(file, "one");
  std::string added = repo_.commit("2025-01-01T10:00:00Z");
  repo_.put("records/kb_nodes/other.json", "x");
  repo_.commit("2025-01-01T11:00:00Z");  // another file only: not listed
  repo_.put(file, "two!");
  std::string changed = repo_.commit("2025-01-01T12:00:00Z", "Orvu on Orvu on lab-pc");
  repo_.remove(file);
  repo_.commit("2025-01-01T13:00:00Z");  // the deletion: not listed
  repo_.put(file, "two!");
  std::string readded = repo_.commit("2025-01-01T14:00:00Z", "Ann Example");

  // The 11:00 commit touched another file and the 13:00 one deleted this file, so neither is
  // listed, while re-adding the same text at 14:00 is.
  auto v = repository_versions(repo_.dir(), file);
  ASSERT_EQ(ids(v), (std::vector<std::string>{readded, changed, added}));
  EXPECT_EQ(v[0].time, "2025-01-01T14:00:00Z");
  EXPECT_EQ(v[0].who, "Ann Example");
  EXPECT_EQ(v[1].who, "lab-pc");  // every leading "Orvu on " goes
  // Size is the file's byte length at that commit: "two!" is 4.
  EXPECT_EQ(v[1].size, 4);
  // bench-7 comes from SyncRepo's default author, "Orvu on bench-7", with the prefix dropped.
  EXPECT_EQ(v[2].who, "bench-7");
  EXPECT_EQ(v[2].size, 3);

  // A limit of 2 keeps only the two newest.
  EXPECT_EQ(ids(repository_versions(repo_.dir(), file, 2)),
            (std::vector<std::string>{readded, changed}));
  EXPECT_TRUE(repository_versions(repo_.dir(), "records/kb_nodes/none.json").empty());
}

TEST_F(History, MissingOrEmptyRepositoryHasNoEntries) {
  // An absent folder, a repository with no commit and a plain folder inside a repository all give
  // an empty list instead of an error.
  EXPECT_TRUE(repository_versions(tmp_.path() / "absent", "workspace/a.md").empty());
  EXPECT_TRUE(repository_versions(repo_.dir(), "workspace/a.md").empty());  // no commit yet
  // A folder inside another repository is not that repository.
  repo_.put("workspace/a.md", "a");
  repo_.commit("2025-01-01T10:00:00Z");
  std::filesystem::create_directories(repo_.dir() / "inner");
  EXPECT_TRUE(repository_versions(repo_.dir() / "inner", "workspace/a.md").empty());
}

TEST_F(History, FileOfACommit) {
  repo_.put("workspace/notes/a.md", "first");
  std::string first = repo_.commit("2025-01-01T10:00:00Z");
  repo_.put("workspace/notes/a.md", "second");
  repo_.commit("2025-01-01T11:00:00Z");
  EXPECT_EQ(repository_file(repo_.dir(), first, "workspace/notes/a.md"), "first");

  struct Case {
    std::string id;
    std::string path;
    AppError::Kind kind;
  };
  // A missing file is NotFound; an id that is not hex, is empty, or is well formed but names no
  // commit is Other.
  const Case cases[] = {
      {first, "workspace/notes/b.md", AppError::Kind::NotFound},
      {"not-hex", "workspace/notes/a.md", AppError::Kind::Other},
      {"", "workspace/notes/a.md", AppError::Kind::Other},
      {std::string(40, 'a'), "workspace/notes/a.md", AppError::Kind::Other},  // no such commit
  };
  for (const auto& c : cases) {
    try {
      repository_file(repo_.dir(), c.id, c.path);
      ADD_FAILURE() << c.id << " gave no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.id << ": " << e.display();
      EXPECT_FALSE(e.display().empty());
    }
  }
  try {
    repository_file(repo_.dir(), first, "workspace/notes/b.md");
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Not found: That version has no such file");
  }
  // Unlike repository_versions, a missing repository folder is an error here.
  EXPECT_THROW(repository_file(tmp_.path() / "absent", first, "workspace/notes/a.md"), AppError);
}

TEST(CommitTime, Texts) {
  // 0 is the epoch; a time past year 9999 gives an empty text instead of a five-digit year.
  EXPECT_EQ(commit_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(commit_time_text(1735787045), "2025-01-02T03:04:05Z");
  EXPECT_EQ(commit_time_text(253402300800), "");  // year 10000
  // The prefix goes even when nothing follows it, and the match is case-sensitive.
  EXPECT_EQ(author_label("Orvu on "), "");
  EXPECT_EQ(author_label("orvu on x"), "orvu on x");
}

}  // namespace
}  // namespace orvu::versions
