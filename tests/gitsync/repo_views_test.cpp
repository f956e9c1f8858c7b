/*
 * Drives the history, commit-change, change-detail and pending-change commands through call_ok and
 * call_error against one Lab computer connected to a test git server. HandRepo writes commits
 * straight into the computer's repo folder with libgit2, so each test sets authors, times, parents
 * and file sets exactly, and record_file builds the JSON that a record file holds. Commands are
 * called by name with an args object, and answer parses the string they return as JSON. Expected
 * errors are checked by their text. Several tests rely on files placed in the repo folder beyond
 * its last commit.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include "db/holder.hpp"
#include "engine_fixture.hpp"
#include "gitsync/change_detail.hpp"
#include "gitsync/pending_changes.hpp"
#include "gitsync/repo_views.hpp"
#include "syncfmt/layout.hpp"

namespace orvu::gitsync {
namespace {

namespace fs = std::filesystem;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_run;
using orvu::test::write_file;

// Token the test git server accepts; the same value goes to the server and to the Lab computer.
constexpr const char* TOKEN = "tok";

// Inserts a kb_nodes row in org-1 with a fixed type and content; the default timestamp matches the
// ts that record_file writes.
void add_node(const char* id, const char* title, const char* at = "2026-03-01T10:00:00.000Z") {
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES (?1, "
      "'org-1', 'fact', ?2, 'text', ?3)",
      {id, title, at});
}

// Creates missing parent folders first, so a deep path under the workspace or repo folder can be
// written in one call.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// call_ok returns the command's answer as a JSON string, so it is parsed a second time to get the
// structured result.
nlohmann::json answer(const std::string& command, nlohmann::json record) {
  const nlohmann::json text = call_ok(command, {{"args", std::move(record)}});
  return nlohmann::json::parse(text.get<std::string>());
}

// A repository made by hand in a space's "repo" folder: commits with chosen authors and times.
class HandRepo {
 public:
  // Creates the folder, then initialises a non-bare repository in it (flag 0).
  explicit HandRepo(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    EXPECT_EQ(git_repository_init(&repo_, dir.c_str(), 0), 0);
  }
  ~HandRepo() { git_repository_free(repo_); }
  void write(const std::string& path, const std::string& bytes) { put(dir_ / path, bytes); }
  void remove(const std::string& path) { fs::remove(dir_ / path); }
  // Commits the whole working tree on HEAD with the given parents (HEAD's commit by default).
  std::string commit(const std::string& author, std::int64_t time, const std::string& message,
                     std::optional<std::vector<std::string>> parents = std::nullopt,
                     bool move_head = true) {
    // Stages the working tree: add_all picks up new and changed files and update_all drops entries
    // whose files are gone, so remove() followed by commit() records a deletion.
    git_index* index = nullptr;
    git_repository_index(&index, repo_);
    git_index_add_all(index, nullptr, 0, nullptr, nullptr);
    git_index_update_all(index, nullptr, nullptr, nullptr);
    git_index_write(index);
    git_oid tree_id;
    git_index_write_tree(&tree_id, index);
    git_index_free(index);
    git_tree* tree = nullptr;
    git_tree_lookup(&tree, repo_, &tree_id);
    git_signature* sig = nullptr;
    // Every commit gets the same e-mail and a zero UTC offset, so only the author name and the
    // time vary between commits.
    git_signature_new(&sig, author.c_str(), "a@example.test", time, 0);
    std::vector<git_commit*> held;
    // With no parents given, HEAD's commit is the only parent; in a fresh repository HEAD does not
    // resolve, the list is left empty and the commit becomes a root.
    if (!parents) {
      git_oid head;
      if (git_reference_name_to_id(&head, repo_, "HEAD") == 0)
        parents = {{hex(head)}};
      else
        parents.emplace();
    }
    // Looks up each parent by its hex id; the commit objects stay held until git_commit_create has
    // read them, then are freed.
    for (const std::string& p : *parents) {
      git_oid id;
      git_oid_fromstr(&id, p.c_str());
      git_commit* c = nullptr;
      git_commit_lookup(&c, repo_, &id);
      held.push_back(c);
    }
    git_oid out;
    std::vector<const git_commit*> cparents(held.begin(), held.end());
    // With move_head false no reference is updated, so the commit is reachable only by the
    // returned id and the next default commit still builds on the old HEAD.
    EXPECT_EQ(git_commit_create(&out, repo_, move_head ? "HEAD" : nullptr, sig, sig, nullptr,
                                message.c_str(), tree, cparents.size(), cparents.data()),
              0);
    for (git_commit* c : held) git_commit_free(c);
    git_signature_free(sig);
    git_tree_free(tree);
    return hex(out);
  }

 private:
  // The buffer holds the full hex id plus the terminating zero that git_oid_tostr writes.
  static std::string hex(const git_oid& id) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &id);
    return buf;
  }
  fs::path dir_;
  git_repository* repo_ = nullptr;
};

// Record file as the repo folder stores it: table, id, timestamp, machine and the row itself,
// whose title the views read.
std::string record_file(const std::string& table, const std::string& id, const std::string& title) {
  return nlohmann::json({{"table", table},
                         {"id", id},
                         {"ts", "2026-03-01T10:00:00.000Z"},
                         {"machine", "m"},
                         {"row", {{"id", id}, {"title", title}}}})
      .dump();
}

// Members are built in declaration order: the server first, then the repo url it hands out, then
// the Lab computer pointed at that url.
class RepoViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_test::prepare_process();
    lab.activate();
  }
  orvu::test::GitServer server{TOKEN};
  std::string url = server.create_repo("space");
  engine_test::Computer lab{"Lab", url, TOKEN};
};

TEST_F(RepoViewsTest, HistoryListsNewestFirstWithMachinesAndFileCounts) {
  // Before any commit exists, the history is an empty array rather than an error.
  EXPECT_EQ(answer("git_sync_history", {{"org_id", "org-1"}}), nlohmann::json::array());

  HandRepo repo(lab.repo_dir());
  repo.write("records/kb_nodes/n1.json", record_file("kb_nodes", "n1", "One"));
  repo.write("workspace/a.md", "a\n");
  // The author name carries the prefix twice, and the view is expected to show only Lab as the
  // machine.
  const std::string first = repo.commit("Orvu on Orvu on Lab", 1'700'000'000, "first\n\nbody");
  repo.write("workspace/a.md", "b\n");
  // Dated before the first one: the list follows the commit time, not the graph.
  const std::string second = repo.commit("Someone", 1'600'000'000, "  second   line ");
  repo.write("workspace/c.md", "c\n");
  const std::string third = repo.commit("Orvu on Office", 1'800'000'000, "third");

  // A null limit returns every commit.
  const nlohmann::json all = answer("git_sync_history", {{"org_id", "org-1"}, {"limit", nullptr}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], nlohmann::json({{"id", third},
                                    {"machine", "Office"},
                                    {"time", "2027-01-15T08:00:00Z"},
                                    {"message", "third"},
                                    {"files_changed", 1}}));
  EXPECT_EQ(all[1]["id"], first);
  EXPECT_EQ(all[1]["machine"], "Lab");
  // Only the subject line before the blank line is kept; two files changed because the first
  // commit is a root and both its files count as added.
  EXPECT_EQ(all[1]["message"], "first");
  EXPECT_EQ(all[1]["files_changed"], 2);
  EXPECT_EQ(all[2]["id"], second);
  EXPECT_EQ(all[2]["machine"], "Someone");
  // Leading, trailing and repeated spaces in the subject collapse to single spaces.
  EXPECT_EQ(all[2]["message"], "second line");

  // A limit of 0 is expected to yield one entry, while negative or fractional limits are refused
  // with an error text.
  EXPECT_EQ(answer("git_sync_history", {{"org_id", "org-1"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(answer("git_sync_history", {{"org_id", "org-1"}, {"limit", 2}}).size(), 2u);
  EXPECT_FALSE(
      call_error("git_sync_history", {{"args", {{"org_id", "org-1"}, {"limit", -1}}}}).empty());
  EXPECT_FALSE(
      call_error("git_sync_history", {{"args", {{"org_id", "org-1"}, {"limit", 1.5}}}}).empty());
}

TEST(GitTimeIso, FormatsUtcAndGivesNothingOutOfRange) {
  // git_time_iso takes seconds since the epoch and writes UTC with a Z suffix; a value too large
  // to convert yields an empty string.
  EXPECT_EQ(git_time_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(git_time_iso(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(git_time_iso(std::numeric_limits<std::int64_t>::max()), "");
}

TEST_F(RepoViewsTest, HistoryOfAMergeCountsAgainstTheFirstParent) {
  HandRepo repo(lab.repo_dir());
  repo.write("workspace/a.md", "a\n");
  const std::string base = repo.commit("A", 1'700'000'000, "base");
  repo.write("workspace/b.md", "b\n");
  repo.write("workspace/c.md", "c\n");
  // The side commit adds b and c without moving HEAD, so the following default-parent commit still
  // starts from base.
  const std::string side = repo.commit("A", 1'700'000'100, "side", std::vector{base}, false);
  repo.remove("workspace/b.md");
  repo.remove("workspace/c.md");
  repo.write("workspace/a.md", "a2\n");
  const std::string main = repo.commit("A", 1'700'000'200, "main", std::vector{base});
  repo.write("workspace/b.md", "b\n");
  repo.write("workspace/c.md", "c\n");
  repo.commit("A", 1'700'000'300, "merge", std::vector{main, side});
  const nlohmann::json all = answer("git_sync_history", {{"org_id", "org-1"}});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["message"], "merge");
  // The merge tree holds a as a2 plus b and c; against main two files differ (b and c added),
  // against side only a would, so the expected 2 shows the count uses the first parent.
  EXPECT_EQ(all[0]["files_changed"], 2);
}

TEST_F(RepoViewsTest, CommitChangesListRecordsFilesAndFoldDetailTablesAndDeletions) {
  HandRepo repo(lab.repo_dir());
  repo.write("manifest.json", "{}");
  repo.write("records/kb_nodes/n1.json", record_file("kb_nodes", "n1", "Pump seal"));
  repo.write("records/kb_nodes/n2.json", "not json");
  for (int i = 0; i < 3; ++i)
    repo.write("records/kb_links/l" + std::to_string(i) + ".json",
               record_file("kb_links", "l" + std::to_string(i), "x"));
  repo.write("workspace/notes/a.md", "a\n");
  repo.write("members/p.json", "{}");
  const std::string first = repo.commit("A", 1'700'000'000, "first");

  const nlohmann::json added =
      answer("git_sync_commit_changes", {{"org_id", "org-1"}, {"commit", first}});
  // Three kb_links records are folded into a per-table count instead of rows and nothing is left
  // out; manifest.json and members/p.json produce no rows.
  EXPECT_EQ(added["folded"], nlohmann::json({{"kb_links", 3}}));
  EXPECT_EQ(added["left_out"], 0);
  ASSERT_EQ(added["rows"].size(), 3u);
  // A record row names its group, table, singular noun and an empty detail; machine is expected to
  // be null.
  EXPECT_EQ(added["rows"][0], nlohmann::json({{"kind", "A"},
                                              {"group", "knowledge"},
                                              {"table", "kb_nodes"},
                                              {"id", "n1"},
                                              {"title", "Pump seal"},
                                              {"noun", "node"},
                                              {"detail", ""},
                                              {"machine", nullptr}}));
  // n2.json is not valid JSON, so its title falls back to the id.
  EXPECT_EQ(added["rows"][1]["id"], "n2");
  EXPECT_EQ(added["rows"][1]["title"], "n2");
  // Workspace files are listed under table workspace, with the path below workspace/ as the id.
  EXPECT_EQ(added["rows"][2]["table"], "workspace");
  EXPECT_EQ(added["rows"][2]["id"], "notes/a.md");

  // A deletion takes its title from the parent's version; a move is a deletion and an addition;
  // new tombstones count per table.
  repo.remove("records/kb_nodes/n1.json");
  repo.remove("workspace/notes/a.md");
  repo.write("workspace/notes/moved.md", "a\n");
  repo.write("tombstones/kb_nodes/n1.json", "{}");
  repo.write("tombstones/kb_nodes/n9.json", "{}");
  repo.write("tombstones/kb_links/l0.json", "{}");
  // The manifest change in the same commit yields no row.
  repo.write("manifest.json", "{\"format\":1}");
  const std::string second = repo.commit("A", 1'700'000'100, "second");
  const nlohmann::json changed =
      answer("git_sync_commit_changes", {{"org_id", "org-1"}, {"commit", second}});
  // New tombstones are counted under "deleted <table>" keys: n1 and n9 for kb_nodes, l0 for
  // kb_links, even though n9 never had a record file.
  EXPECT_EQ(changed["folded"], nlohmann::json({{"deleted kb_links", 1}, {"deleted kb_nodes", 2}}));
  ASSERT_EQ(changed["rows"].size(), 3u);
  EXPECT_EQ(changed["rows"][0]["kind"], "D");
  EXPECT_EQ(changed["rows"][0]["title"], "Pump seal");
  EXPECT_EQ(changed["rows"][1]["kind"], "D");
  EXPECT_EQ(changed["rows"][1]["id"], "notes/a.md");
  EXPECT_EQ(changed["rows"][2]["kind"], "A");
  EXPECT_EQ(changed["rows"][2]["id"], "notes/moved.md");

  // A 39-character prefix, 40 non-hex characters and an empty string are each refused.
  for (const std::string& bad : {first.substr(0, 39), std::string(40, 'g'), std::string("")})
    EXPECT_FALSE(
        call_error("git_sync_commit_changes", {{"args", {{"org_id", "org-1"}, {"commit", bad}}}})
            .empty())
        << bad;
}

TEST_F(RepoViewsTest, ChangeDetailOfARecordAndOfWorkspaceFiles) {
  // The database holds the current title and the repo folder an older copy, so local and remote
  // differ.
  add_node("n1", "Pump seal");
  put(lab.repo_dir() / "records/kb_nodes/n1.json", record_file("kb_nodes", "n1", "Old seal"));
  put(lab.repo_dir() / "records/kb_nodes/gone.json", record_file("kb_nodes", "gone", "Gone"));

  const nlohmann::json both =
      answer("git_sync_change_detail", {{"org_id", "org-1"}, {"table", "kb_nodes"}, {"id", "n1"}});
  // local comes from the database row and remote from the row object inside the record file;
  // local_text stays null for records.
  EXPECT_EQ(both["local"]["title"], "Pump seal");
  EXPECT_EQ(both["remote"], nlohmann::json({{"id", "n1"}, {"title", "Old seal"}}));
  EXPECT_TRUE(both["local_text"].is_null());
  const nlohmann::json deleted = answer(
      "git_sync_change_detail", {{"org_id", "org-1"}, {"table", "kb_nodes"}, {"id", "gone"}});
  // No database row exists for gone, so local is null while the record file still gives the remote
  // side.
  EXPECT_TRUE(deleted["local"].is_null());
  EXPECT_EQ(deleted["remote"]["title"], "Gone");

  const fs::path local = lab.workspace(), remote = lab.repo_dir() / "workspace";
  put(local / "a.md", "mine\n");
  // The 0xff byte is not valid UTF-8; the expected remote text replaces it with U+FFFD, encoded EF
  // BF BD.
  put(remote / "a.md", "theirs\xff\n");
  // 524,289 bytes is one over the 524,288-byte (512 KB) limit; edge.md sits exactly on the limit
  // and is still shown.
  put(local / "big.md", std::string(524'289, 'x'));
  put(local / "edge.md", std::string(524'288, 'x'));
  put(local / "m.pdf", std::string(3'000'000, 'p'));
  // The same 3,000,000 bytes lie on both sides; the note reports the remote copy as 3,000,000 /
  // 1,048,576 ≈ 2.9 MB, and neither side's text is returned.
  put(remote / "m.pdf", std::string(3'000'000, 'p'));
  // Present only in the repo folder, so only remote_text is set.
  put(remote / "only.md", "r\n");
  struct Case {
    std::string id;
    nlohmann::json local_text, remote_text, note;
  };
  const std::vector<Case> cases = {
      {"a.md", "mine\n", "theirs\xef\xbf\xbd\n", nullptr},
      {"big.md", nullptr, nullptr, "local: too large to show (512 KB)"},
      {"edge.md", std::string(524'288, 'x'), nullptr, nullptr},
      {"m.pdf", nullptr, nullptr, "remote: not a text file (2.9 MB)"},
      {"only.md", nullptr, "r\n", nullptr},
  };
  for (const Case& c : cases) {
    const nlohmann::json got = answer("git_sync_change_detail",
                                      {{"org_id", "org-1"}, {"table", "workspace"}, {"id", c.id}});
    // For workspace entries the structured local field is null; file contents come through the
    // text fields.
    EXPECT_TRUE(got["local"].is_null()) << c.id;
    EXPECT_EQ(got["local_text"], c.local_text) << c.id;
    EXPECT_EQ(got["remote_text"], c.remote_text) << c.id;
    EXPECT_EQ(got["note"], c.note) << c.id;
  }

  struct Refusal {
    std::string table, id, text;
  };
  // Paths that climb out with .., contain an empty segment or are absolute are refused; an unknown
  // table and an investigation_links id of three |-separated parts get their own texts.
  const std::vector<Refusal> refusals = {
      {"workspace", "../sync/git.json", "Not a workspace path"},
      {"workspace", "a//b.md", "Not a workspace path"},
      {"workspace", "/etc/passwd", "Not a workspace path"},
      {"no_such_table", "x", "Unknown table"},
      {"investigation_links", "only|three|parts", "Malformed id"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(call_error("git_sync_change_detail",
                         {{"args", {{"org_id", "org-1"}, {"table", r.table}, {"id", r.id}}}}),
              r.text)
        << r.id;
}

// Ids that make one safe file name: only one keeps the plain name, the other's file is named
// apart, and each must be found by its own id.
TEST_F(RepoViewsTest, DetailAndDeletionsFindTheFileHoldingTheirOwnId) {
  // Both ids exist locally, and their record files sit at the plain path and at the name
  // distinct_record_path gives.
  add_node("x_y", "Plain now");
  add_node("x y", "Spaced now");
  put(lab.repo_dir() / "records/kb_nodes/x_y.json", record_file("kb_nodes", "x_y", "Plain"));
  put(lab.repo_dir() / syncfmt::distinct_record_path("kb_nodes", "x y"),
      record_file("kb_nodes", "x y", "Spaced"));
  // Each id must find its own file: x y reads the distinct file, x_y the plain one.
  for (const auto& [id, title] : {std::pair{"x y", "Spaced"}, std::pair{"x_y", "Plain"}}) {
    const nlohmann::json got =
        answer("git_sync_change_detail", {{"org_id", "org-1"}, {"table", "kb_nodes"}, {"id", id}});
    EXPECT_EQ(got["remote"]["title"], title) << id;
  }

  // A manifest and a written config are what the pending scan needs to treat the repo as
  // connected.
  put(lab.repo_dir() / "manifest.json", "{}");
  hosts::git_sync_write_config(lab.space_dir(), engine_test::config_for(url));
  // Marking x y as seen and then deleting its row makes the scan report a local deletion, whose
  // title must come from the distinct file (Spaced), not from the plain x_y file.
  sql_run(
      "INSERT INTO sync_seen (table_name, record_id, ts, space_id) VALUES ('kb_nodes', 'x y', "
      "'2026-03-01T10:00:00.000Z', 'org-1')");
  sql_run("DELETE FROM kb_nodes WHERE id = 'x y'");
  const ChangeList pending = db::run_with_database([&](const db::DbGuard& db) {
    return pending_change_scan(db, "org-1", lab.app_dir(), {true, true, true}, lab.repo_dir());
  });
  std::vector<std::string> deleted;
  for (const auto& row : pending.rows)
    if (row.kind == "D") deleted.push_back(row.id + ": " + row.title);
  // x_y keeps its row, so only x y is reported deleted.
  EXPECT_EQ(deleted, std::vector<std::string>{"x y: Spaced"});
}

TEST_F(RepoViewsTest, PendingChangesShowBothWays) {
  // Before a config is written, the view refuses with this text.
  EXPECT_EQ(call_error("git_sync_changes", {{"args", {{"org_id", "org-1"}}}}),
            "No repository is connected");
  add_node("n1", "Pump seal");
  add_node("n2", "Valve");
  put(lab.workspace() / "notes/a.md", "a\nb\n");
  put(lab.workspace() / "notes/gone.md", "g\n");
  // A first sync pushes both nodes and both notes, so the later comparison starts from a shared
  // base.
  ASSERT_TRUE(lab.sync().report.pushed);
  hosts::git_sync_write_config(lab.space_dir(), engine_test::config_for(url));

  // Right after the sync nothing differs either way; head is a 10-character short id and
  // fetched_at is a UTC timestamp.
  const nlohmann::json quiet = answer("git_sync_changes", {{"org_id", "org-1"}});
  EXPECT_EQ(quiet["outgoing"]["rows"], nlohmann::json::array()) << quiet.dump();
  EXPECT_EQ(quiet["incoming"]["rows"], nlohmann::json::array()) << quiet.dump();
  ASSERT_TRUE(quiet["head"].is_string());
  EXPECT_EQ(quiet["head"].get<std::string>().size(), 10u);
  EXPECT_TRUE(quiet["fetched_at"].get<std::string>().ends_with("Z"));

  // Local edits: a changed and a new record, a deletion, a changed, a new and a removed file.
  sql_run(
      "UPDATE kb_nodes SET title = 'Pump seal 2', node_type = 'rule', updated_at = "
      "'2026-03-02T10:00:00.000Z' WHERE id = 'n1'");
  add_node("n3", "Alpha");
  sql_run("DELETE FROM kb_nodes WHERE id = 'n2'");
  put(lab.workspace() / "notes/a.md", "b\nc\n");
  put(lab.workspace() / "notes/new.md", "n\n");
  fs::remove(lab.workspace() / "notes/gone.md");
  // What the working folder holds beyond the base commit comes in.
  put(lab.repo_dir() / "records/kb_nodes/n7.json", record_file("kb_nodes", "n7", "Arrived"));

  const nlohmann::json both = answer("git_sync_changes", {{"org_id", "org-1"}});
  std::vector<std::string> seen;
  for (const auto& r : both["outgoing"]["rows"])
    seen.push_back(r["kind"].get<std::string>() + " " + r["id"].get<std::string>() + " " +
                   r["detail"].get<std::string>());
  // Records come before workspace files; a modified record lists its changed columns sorted and
  // comma-joined, and a modified file gives line counts: a,b to b,c is one line added and one
  // removed.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"A n3 ", "M n1 node_type, title", "D n2 ",
                                      "M notes/a.md +1 -1", "D notes/gone.md ", "A notes/new.md "}))
      << both.dump();
  ASSERT_FALSE(both["incoming"]["rows"].empty()) << both.dump();
  EXPECT_EQ(both["incoming"]["rows"][0]["id"], "n7");
  EXPECT_EQ(both["incoming"]["rows"][0]["kind"], "A");

  // While the global sync lock is held, the view refuses instead of waiting.
  const core::SyncLockGuard busy = core::sync_try_lock();
  EXPECT_EQ(call_error("git_sync_changes", {{"args", {{"org_id", "org-1"}}}}),
            "A sync is already running");
}

}  // namespace
}  // namespace orvu::gitsync
