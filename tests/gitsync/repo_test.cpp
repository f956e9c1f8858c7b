/*
 * These tests check the local repository helpers on a temporary work folder: initialization, the
 * origin remote, .gitattributes, commits of the whole work tree, change detection, checkout, the
 * manifest identity check and reading one commit through CommitSource. SetUp opens or initializes
 * the repository on main and builds the signature that commit() uses. Each test writes files with
 * put(), commits, and inspects the result through libgit2 or the helpers under test.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include <map>

#include "engine_fixture.hpp"
#include "gitsync/commit_source.hpp"
#include "gitsync/repo.hpp"
#include "syncfmt/description_files.hpp"

namespace orvu::gitsync {
namespace {

namespace fs = std::filesystem;
using orvu::test::read_file;
using orvu::test::write_file;

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_test::prepare_process();
    repo = open_or_init_repo(work(), "main");
    sig = sync_signature(engine_test::config_for("https://h/x.git"));
  }
  fs::path work() const { return dir.path() / "repo"; }
  void put(const std::string& path, const std::string& bytes) {
    fs::create_directories((work() / path).parent_path());
    write_file(work() / path, bytes);
  }
  std::optional<std::string> commit(const char* message = "m") {
    return commit_worktree(repo.get(), sig.get(), message);
  }
  orvu::test::TempDir dir;
  Repository repo;
  Signature sig;
};

TEST_F(RepoTest, NewRepositoryIsUnbornOnTheBranchWithLinksAndModesOff) {
  git_reference* head = nullptr;
  ASSERT_EQ(git_reference_lookup(&head, repo.get(), "HEAD"), 0);
  EXPECT_STREQ(git_reference_symbolic_target(head), "refs/heads/main");
  git_reference_free(head);
  EXPECT_EQ(head_commit_id(repo.get()), std::nullopt);
  git_config* config = nullptr;
  ASSERT_EQ(git_repository_config_snapshot(&config, repo.get()), 0);
  // Both start at 1, so a setting missing from the config fails the test instead of passing by
  // default.
  int symlinks = 1, filemode = 1;
  git_config_get_bool(&symlinks, config, "core.symlinks");
  git_config_get_bool(&filemode, config, "core.filemode");
  git_config_free(config);
  EXPECT_EQ(symlinks, 0);
  EXPECT_EQ(filemode, 0);
  // Opening again changes nothing, even with another branch asked for.
  Repository again = open_or_init_repo(work(), "other");
  // An existing repository keeps its HEAD. The branch argument matters only when the repository is
  // first created.
  ASSERT_EQ(git_reference_lookup(&head, again.get(), "HEAD"), 0);
  EXPECT_STREQ(git_reference_symbolic_target(head), "refs/heads/main");
  git_reference_free(head);
}

TEST_F(RepoTest, OriginAndAttributes) {
  // The second call replaces the URL even though only the host's letter case differs.
  ensure_origin_remote(repo.get(), "https://h/x.git");
  ensure_origin_remote(repo.get(), "https://H/x.git");
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_lookup(&remote, repo.get(), "origin"), 0);
  EXPECT_STREQ(git_remote_url(remote), "https://H/x.git");
  git_remote_free(remote);

  write_gitattributes(work());
  EXPECT_EQ(read_file(work() / ".gitattributes").size(), 77u);
  write_file(work() / ".gitattributes", "mine\n");
  // An existing .gitattributes is left as it is and never overwritten.
  write_gitattributes(work());
  EXPECT_EQ(read_file(work() / ".gitattributes"), "mine\n");
}

TEST_F(RepoTest, CommitStagesAdditionsAndDeletionsAndSkipsAnEmptyOne) {
  put("records/kb_nodes/a.json", "{}");
  put("workspace/b.md", "b");
  const auto first = commit();
  ASSERT_TRUE(first);
  EXPECT_EQ(head_commit_id(repo.get()), first);
  // With nothing changed since the last commit, no commit is made and nullopt comes back.
  EXPECT_EQ(commit(), std::nullopt);
  fs::remove(work() / "workspace/b.md");
  const auto second = commit();
  ASSERT_TRUE(second);
  // The deletion was staged, so the second commit's tree holds only a.json. Its merge base with
  // the first commit is the first commit itself.
  auto source = CommitSource::open(work(), *second);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->git_tree_walk_files(""), std::vector<std::string>{"records/kb_nodes/a.json"});
  EXPECT_EQ(merge_base_id(repo.get(), *first, *second), first);
}

// A manifest-only change does not count unless a record path comes with it. m1 differs from HEAD
// only in last_export and does not count. m2 and m3 are absent from HEAD and count. A path that
// exists on neither side does not count, and neither does an empty list.
TEST_F(RepoTest, MeaningfulChanges) {
  const std::string machine =
      R"({"id":"m1","name":"Lab","app_version":"0.3.2","last_export":"2026-01-01T00:00:00.000Z"})";
  put("machines/m1.json", machine);
  put("manifest.json", "{}");
  ASSERT_TRUE(commit());
  put("machines/m1.json",
      R"({"id":"m1","name":"Lab","app_version":"0.3.2","last_export":"2026-02-02T00:00:00.000Z"})");
  put("machines/m2.json", machine);
  put("machines/m3.json", R"({"id":"m1","name":"Lab","app_version":"0.4"})");
  struct Case {
    std::vector<std::string> paths;
    bool counts;
  } cases[] = {
      {{}, false},
      {{"manifest.json"}, false},
      {{"manifest.json", "records/kb_nodes/a.json"}, true},
      {{"machines/m1.json"}, false},  // only a time changed
      {{"machines/m2.json"}, true},   // new
      {{"machines/m3.json"}, true},   // not in HEAD either
      {{"machines/gone.json"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_meaningful_changes(c.paths, repo.get()), c.counts)
        << (c.paths.empty() ? "" : c.paths.back());

  // manifest.json was rewritten with the same bytes, so it is not listed as changed.
  const auto status = worktree_status(repo.get());
  EXPECT_EQ(std::set<std::string>(status.begin(), status.end()),
            (std::set<std::string>{"machines/m1.json", "machines/m2.json", "machines/m3.json"}));
  // Only the listed paths are restored from HEAD. An empty list leaves the untracked m2 in place.
  checkout_head(repo.get(), {"machines/m1.json"});
  EXPECT_EQ(read_file(work() / "machines/m1.json"), machine);
  checkout_head(repo.get(), {});
  EXPECT_TRUE(fs::exists(work() / "machines/m2.json"));
}

TEST(RepoManifest, IdentityCheck) {
  auto manifest = [](std::uint32_t format, const char* org) {
    syncfmt::Manifest m;
    m.format = format;
    m.app_version = "0.3.2";
    m.org_id = org;
    m.machine = {"m", "n", "2026-01-01T00:00:00.000Z"};
    m.exported_at = "2026-01-01T00:00:00.000Z";
    return syncfmt::write_manifest(m);
  };
  const std::string personal = manifest(1, "p-1");
  const std::string team_manifest = manifest(2, "t-1");
  const std::string newer = manifest(4, "p-1");
  syncfmt::SpaceFile team{1, "t-1", "Fab", "u", "2026-01-01T00:00:00.000Z"};
  const std::string space = syncfmt::write_space_file(team);
  using Files = std::map<std::string, std::string>;
  struct Case {
    Files files;
    std::string space_id;
    bool team;
    std::string error;  // empty: passes
  } cases[] = {
      {{}, "p-1", false, ""},
      {{{"manifest.json", personal}}, "p-1", false, ""},
      {{{"manifest.json", newer}},
       "p-1",
       false,
       "This repository was made by a newer Orvu (format 4). Update Orvu, then sync."},
      {{{"manifest.json", personal}},
       "p-2",
       false,
       "This repository belongs to another space: it holds another person's personal space."},
      {{{"manifest.json", personal}},
       "t-1",
       true,
       "This repository belongs to another space: it holds a personal space, not this team's."},
      {{{"manifest.json", team_manifest}, {"space.json", space}}, "t-1", true, ""},
      {{{"manifest.json", team_manifest}, {"space.json", space}},
       "t-2",
       true,
       "This repository belongs to another space: it holds another team space."},
      {{{"manifest.json", team_manifest}, {"space.json", space}},
       "t-1",
       false,
       "This repository belongs to another space: it holds a team space. Join that team from the "
       "space menu instead."},
  };
  for (const Case& c : cases) {
    // A missing file throws not_found. The first case has no files at all and still passes.
    auto read = [&](std::string_view path) -> std::string {
      auto it = c.files.find(std::string(path));
      if (it == c.files.end()) throw AppError::not_found(std::string(path));
      return it->second;
    };
    std::string error;
    try {
      // Failures are compared by their display text. An empty string means the check passed.
      check_repo_manifest(read, c.space_id, c.team);
    } catch (const AppError& e) {
      error = e.display();
    }
    EXPECT_EQ(error, c.error) << c.space_id;
  }
}

TEST_F(RepoTest, CommitSourceReadsOneCommit) {
  put("records/kb_nodes/a.json", "A");
  put("records/kb_nodes/sub/b.json", "B");
  put("records/kb_links/c.json", "C");
  put("empty.txt", "");
  const auto id = commit();
  ASSERT_TRUE(id);
  auto source = CommitSource::open(work(), *id);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->git_tree_walk_files("records/kb_nodes/"),
            (std::vector<std::string>{"records/kb_nodes/a.json", "records/kb_nodes/sub/b.json"}));
  // Walking from the empty prefix lists all four files, the empty one included.
  EXPECT_EQ(source->git_tree_walk_files("").size(), 4u);
  EXPECT_EQ(source->git_tree_entry_blob("empty.txt"), "");
  // A path missing from the tree throws NotFound, with the path as the detail.
  try {
    source->git_tree_entry_blob("manifest.json");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.detail(), "manifest.json");
  }
  // The reader is taken before the source is moved and still works afterwards. For a missing path
  // it returns nullopt where git_tree_entry_blob throws.
  auto reader = source->base_reader();
  CommitSource moved = std::move(*source);
  EXPECT_EQ(reader("records/kb_links/c.json"), "C");
  EXPECT_EQ(reader("nope"), std::nullopt);
  std::string streamed;
  std::getline(*moved.open_commit_file("records/kb_nodes/a.json"), streamed);
  EXPECT_EQ(streamed, "A");
  EXPECT_FALSE(CommitSource::open(work(), std::string(40, '0')));
  // Opening in a folder that holds no repository gives an empty result rather than throwing.
  EXPECT_FALSE(CommitSource::open(dir.path() / "nowhere", *id));
}

}  // namespace
}  // namespace orvu::gitsync
