/*
 * These tests check fetching, merging and history checks between a repository in a temporary work
 * folder and a plain clone that plays the other computer. Both talk to one local git server with
 * one token. SetUp creates the server repository, initializes the local repository on main and
 * points origin at it before any push or fetch. A typical test builds commits on both sides,
 * fetches the remote tip, and then checks the MergeOutcome kind and count, the files in the work
 * tree, the merge commit's shape and that no merge state or dirty path is left.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "gitsync/merge.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/transport.hpp"

namespace orvu::gitsync {
namespace {

namespace fs = std::filesystem;
using orvu::test::read_file;
using orvu::test::write_file;

constexpr const char* TOKEN = "tok";

// The fixture's members are declared in order: server first, then the work folder, the repository
// and the signature that use it.
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_test::prepare_process();
    url = server.create_repo("space");
    config = engine_test::config_for(url);
    repo = open_or_init_repo(work(), "main");
    ensure_origin_remote(repo.get(), url);
    sig = sync_signature(config);
  }
  fs::path work() const { return dir.path() / "repo"; }
  void put(const fs::path& root, const std::string& path, const std::string& bytes) {
    fs::create_directories((root / path).parent_path());
    write_file(root / path, bytes);
  }
  // A commit that fails or has nothing to commit records a test failure and returns an empty id.
  std::string local_commit(const char* message = "local") {
    auto id = commit_worktree(repo.get(), sig.get(), message);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // A shared first commit, and the other computer's clone of it.
  void start_shared(std::map<std::string, std::string> files) {
    for (const auto& [p, b] : files) put(work(), p, b);
    local_commit("first");
    push_branch(repo.get(), config, std::string(TOKEN));
    // The clone is made after the push, so both sides start from the same first commit.
    other = std::make_unique<engine_test::PlainClone>(url, TOKEN);
  }
  // Returns the fetched remote tip id, or an empty string after a recorded failure.
  std::string fetch() {
    auto id = fetch_remote_branch(repo.get(), config, std::string(TOKEN));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // The caller must free the result with git_commit_free. The result is null if the lookup fails.
  git_commit* head_commit() {
    auto id = head_commit_id(repo.get());
    git_oid oid;
    git_oid_fromstr(&oid, id->c_str());
    git_commit* c = nullptr;
    git_commit_lookup(&c, repo.get(), &oid);
    return c;
  }

  orvu::test::GitServer server{TOKEN};
  std::string url;
  hosts::GitConfig config;
  orvu::test::TempDir dir;
  Repository repo;
  Signature sig;
  std::unique_ptr<engine_test::PlainClone> other;
};

// Nothing was committed locally, so main is unborn and merging only creates it at the remote tip:
// the kind is fast-forward with count 0.
TEST_F(MergeTest, OntoAnUnbornBranchCreatesItFromTheRemote) {
  other = std::make_unique<engine_test::PlainClone>(url, TOKEN);
  put(other->path(), "records/kb_nodes/n1.json", "remote");
  ASSERT_EQ(other->commit_and_push("Orvu sync from Office: 1 records"), 0) << other->last_output();
  const std::string fetched = fetch();
  EXPECT_EQ(merge_remote(repo.get(), fetched, config, sig.get()),
            (MergeOutcome{"fast-forward", 0}));
  EXPECT_EQ(head_commit_id(repo.get()), fetched);
  EXPECT_EQ(read_file(work() / "records/kb_nodes/n1.json"), "remote");
  git_reflog* log = nullptr;
  // Index 0 is the newest reflog entry, the one the merge wrote.
  ASSERT_EQ(git_reflog_read(&log, repo.get(), "refs/heads/main"), 0);
  EXPECT_STREQ(git_reflog_entry_message(git_reflog_entry_byindex(log, 0)),
               "Orvu sync: branch from remote");
  git_reflog_free(log);
  // Merging the same tip again finds nothing to do, so the kind is "none".
  EXPECT_EQ(merge_remote(repo.get(), fetched, config, sig.get()), (MergeOutcome{"none", 0}));
}

// n1.json changed on both sides, and w.md was changed here but deleted there. These two paths make
// the count 2, and the remote side wins both. Files changed on one side only are kept.
TEST_F(MergeTest, BothSidesChangedTakesTheirsInAMergeCommit) {
  start_shared({{"records/kb_nodes/n1.json", "base"}, {"workspace/w.md", "w"}, {"a.txt", "a"}});
  put(other->path(), "records/kb_nodes/n1.json", "theirs");
  fs::remove(other->path() / "workspace/w.md");
  put(other->path(), "b.txt", "b");
  ASSERT_EQ(other->commit_and_push("theirs"), 0) << other->last_output();
  put(work(), "records/kb_nodes/n1.json", "ours");
  put(work(), "workspace/w.md", "changed here");
  put(work(), "c.txt", "c");
  const std::string local = local_commit();
  const std::string fetched = fetch();
  // This must not throw, because the fetched commit shares the first commit with local history.
  check_shared_history(repo.get(), fetched);
  EXPECT_EQ(merge_remote(repo.get(), fetched, config, sig.get()), (MergeOutcome{"merge", 2}));
  EXPECT_EQ(read_file(work() / "records/kb_nodes/n1.json"), "theirs");
  EXPECT_FALSE(fs::exists(work() / "workspace/w.md"));
  EXPECT_EQ(read_file(work() / "b.txt"), "b");
  EXPECT_EQ(read_file(work() / "c.txt"), "c");
  git_commit* merged = head_commit();
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(git_commit_parentcount(merged), 2u);
  // The merge commit has local and remote tips as parents and a fixed message.
  EXPECT_STREQ(git_commit_message(merged), "Orvu sync: merge");
  git_commit_free(merged);
  // No merge state is left pending and the work tree matches the new HEAD.
  EXPECT_EQ(git_repository_state(repo.get()), GIT_REPOSITORY_STATE_NONE);
  EXPECT_TRUE(worktree_status(repo.get()).empty());
}

// No path changed on both sides, so a merge commit is made with count 0.
TEST_F(MergeTest, SeparateChangesMergeWithoutConflicts) {
  start_shared({{"a.txt", "a"}});
  put(other->path(), "b.txt", "b");
  ASSERT_EQ(other->commit_and_push("theirs"), 0);
  put(work(), "c.txt", "c");
  local_commit();
  EXPECT_EQ(merge_remote(repo.get(), fetch(), config, sig.get()), (MergeOutcome{"merge", 0}));
  EXPECT_EQ(read_file(work() / "b.txt"), "b");
}

// Each case force-pushes a commit without a common ancestor. The text after "Orvu sync from " and
// before the colon names who started over. A blank name, or a message of another form, gives
// "another laptop".
TEST_F(MergeTest, UnrelatedHistoriesNameWhoStartedOver) {
  struct Case {
    const char* message;
    const char* who;
  } cases[] = {{"Orvu sync from Laptop-2: started over", "Laptop-2"},
               {"Orvu sync from   : x", "another laptop"},
               {"Initial commit", "another laptop"}};
  start_shared({{"a.txt", "a"}});
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(other->git({"checkout", "-q", "--orphan", "fresh"}, &out), 0) << out;
    put(other->path(), "x.txt", c.message);
    ASSERT_EQ(other->commit_and_push(c.message, {"--force"}), 0) << other->last_output();
    const std::string fetched = fetch();
    try {
      check_shared_history(repo.get(), fetched);
      ADD_FAILURE() << c.message;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), std::string("The repository was started over from ") + c.who);
    }
    // The clone returns to main and drops the orphan branch, so the next case starts a fresh
    // orphan.
    other->git({"checkout", "-q", "main"});
    other->git({"branch", "-q", "-D", "fresh"});
  }
}

// A conflicted path the merge would write by hand that is not a plain relative path stops the
// merge before any file is touched, and everything is back at HEAD.
TEST_F(MergeTest, AnUnsafeConflictPathFailsTheWholeMerge) {
  // Both files conflict, but only a:b.json has a path that is not writable. The check must run
  // before ok.json is written, so ok.json also stays "ours".
  start_shared({{"records/kb_nodes/a:b.json", "base"}, {"records/kb_nodes/ok.json", "base"}});
  put(other->path(), "records/kb_nodes/a:b.json", "theirs");
  put(other->path(), "records/kb_nodes/ok.json", "theirs");
  ASSERT_EQ(other->commit_and_push("theirs"), 0);
  put(work(), "records/kb_nodes/a:b.json", "ours");
  put(work(), "records/kb_nodes/ok.json", "ours");
  const std::string local = local_commit();
  try {
    merge_remote(repo.get(), fetch(), config, sig.get());
    ADD_FAILURE() << "merged";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(),
              "The merge was stopped: the remote holds a file at a path Orvu does not write "
              "(records/kb_nodes/a:b.json). Nothing was changed.");
  }
  // HEAD, files, repository state, index and work tree are all checked unchanged, so the refusal
  // rolled back everything.
  EXPECT_EQ(head_commit_id(repo.get()), local);
  EXPECT_EQ(read_file(work() / "records/kb_nodes/a:b.json"), "ours");
  EXPECT_EQ(read_file(work() / "records/kb_nodes/ok.json"), "ours");
  EXPECT_EQ(git_repository_state(repo.get()), GIT_REPOSITORY_STATE_NONE);
  git_index* index = nullptr;
  ASSERT_EQ(git_repository_index(&index, repo.get()), 0);
  EXPECT_FALSE(git_index_has_conflicts(index));
  git_index_free(index);
  EXPECT_TRUE(worktree_status(repo.get()).empty());
}

// A ".git" component in any letter case is refused, while names that only start with .git pass.
// Parent steps, empty components, backslashes, absolute paths, colons and the empty path are
// refused too.
TEST(ConflictPath, OnlyPlainRelativePathsWithoutAGitFolder) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"records/kb_nodes/a.json", true},
               {"workspace/.github/x", true},
               {"workspace/.gitx", true},
               {".git/config", false},
               {"workspace/.GIT/hooks/x", false},
               {"a/.gIt", false},
               {"../x", false},
               {"a//b", false},
               {"a\\b", false},
               {"/abs", false},
               {"c:x", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(is_writable_conflict_path(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace orvu::gitsync
