#include <git2.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <algorithm>

#include "engine_fixture.hpp"
#include "gitsync/engine_texts.hpp"
#include "gitsync/fault_points.hpp"

namespace orvu::gitsync {
namespace {

namespace fs = std::filesystem;
using orvu::test::read_file;
using orvu::test::sql_rows;
using orvu::test::sql_run;
using orvu::test::write_file;

constexpr const char* TOKEN = "tok";

void add_node(const char* id, const char* title) {
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES (?1, "
      "'org-1', 'fact', ?2, 'text', '2026-03-01T10:00:00.000Z')",
      {id, title});
}

nlohmann::json node_titles() {
  return sql_rows("SELECT id, title FROM kb_nodes WHERE org_id = 'org-1' ORDER BY id");
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

struct FaultHookScope {
  explicit FaultHookScope(FaultHook hook) { set_fault_hook_for_testing(std::move(hook)); }
  ~FaultHookScope() { set_fault_hook_for_testing({}); }
};

struct Crash {};

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_test::prepare_process(); }
  orvu::test::GitServer server{TOKEN};
  std::string url = server.create_repo("space");
};

TEST_F(CycleTest, FirstSyncSendsEverythingAndASecondOneChangesNothing) {
  engine_test::Computer lab("Lab", url, TOKEN);
  add_node("n1", "Pump seal");
  put(lab.workspace() / "notes" / "a.md", "# A\n");
  const SyncCycleResult first = lab.sync();
  const auto& r = first.report;
  EXPECT_EQ(r.mode, "sync");
  EXPECT_FALSE(r.fetched);
  EXPECT_EQ(r.merged, "none");
  EXPECT_TRUE(r.committed);
  EXPECT_TRUE(r.pushed);
  EXPECT_FALSE(first.unsent_error);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_TRUE(r.export_report);
  EXPECT_GE(r.export_report->records, 1u);
  EXPECT_FALSE(head_ahead_of_remote(lab.space_dir(), "main"));
  // The engine's own phases come in this order around the import's and the export's.
  std::vector<std::string> git_phases;
  for (const auto& p : lab.phases())
    if (p.starts_with("git:")) git_phases.push_back(p);
  EXPECT_EQ(git_phases, (std::vector<std::string>{"git:fetch", "git:commit", "git:push"}));

  engine_test::PlainClone remote(url, TOKEN);
  EXPECT_TRUE(fs::exists(remote.path() / "manifest.json"));
  EXPECT_TRUE(fs::exists(remote.path() / "records/kb_nodes/n1.json"));
  EXPECT_EQ(read_file(remote.path() / "workspace/notes/a.md"), "# A\n");
  std::string log;
  remote.git({"log", "-1", "--format=%s|%an"}, &log);
  EXPECT_TRUE(log.starts_with("Orvu sync from Lab: ")) << log;
  EXPECT_NE(log.find("|Dana"), std::string::npos) << log;

  const SyncCycleResult second = lab.sync();
  EXPECT_TRUE(second.report.fetched);
  EXPECT_EQ(second.report.merged, "none");
  EXPECT_FALSE(second.report.import);
  EXPECT_FALSE(second.report.committed);
  EXPECT_TRUE(second.report.pushed);
  EXPECT_EQ(second.report.commit, std::nullopt);
}

// Two computers of one person and a plain git clone standing for a third: a node, a workspace
// file and a deletion travel, and an edit made on both sides is kept.
TEST_F(CycleTest, ComputersExchangeRecordsFilesAndDeletions) {
  engine_test::Computer lab("Lab", url, TOKEN), office("Office", url, TOKEN);
  lab.activate();
  add_node("n1", "Pump seal");
  add_node("n2", "Valve");
  put(lab.workspace() / "notes" / "a.md", "# A\n");
  ASSERT_TRUE(lab.sync().report.pushed);

  office.activate();
  const SyncCycleResult joined = office.sync();
  EXPECT_EQ(joined.report.merged, "fast-forward");
  ASSERT_TRUE(joined.report.import);
  EXPECT_EQ(node_titles(), nlohmann::json::parse(R"([["n1","Pump seal"],["n2","Valve"]])"));
  EXPECT_EQ(read_file(office.workspace() / "notes" / "a.md"), "# A\n");
  sql_run("DELETE FROM kb_nodes WHERE id = 'n2'");
  sql_run(
      "UPDATE kb_nodes SET title = 'Pump seal (office)', updated_at = "
      "'2026-03-02T10:00:00.000Z' WHERE id = 'n1'");
  put(office.workspace() / "notes" / "b.md", "# B\n");
  ASSERT_TRUE(office.sync().report.pushed);

  // The third computer edits a workspace file by hand and pushes.
  engine_test::PlainClone third(url, TOKEN);
  put(third.path() / "workspace/notes/a.md", "# A, edited elsewhere\n");
  ASSERT_EQ(third.commit_and_push("hand edit"), 0) << third.last_output();

  lab.activate();
  const SyncCycleResult back = lab.sync();
  EXPECT_EQ(back.report.merged, "fast-forward");
  EXPECT_EQ(node_titles(), nlohmann::json::parse(R"j([["n1","Pump seal (office)"]])j"));
  EXPECT_EQ(read_file(lab.workspace() / "notes" / "b.md"), "# B\n");
  EXPECT_EQ(read_file(lab.workspace() / "notes" / "a.md"), "# A, edited elsewhere\n");
  // The deletion went to the trash, not nowhere.
  EXPECT_EQ(sql_rows("SELECT record_id FROM deleted_records WHERE table_name = 'kb_nodes'"),
            nlohmann::json::parse(R"([["n2"]])"));
}

// Another machine pushes between this run's fetch and its push: the push is refused, the run
// pulls once more and pushes again, and the next run imports what came in.
TEST_F(CycleTest, ARejectedPushIsRetriedOnceAfterAPull) {
  engine_test::Computer lab("Lab", url, TOKEN), office("Office", url, TOKEN);
  lab.activate();
  add_node("n1", "Pump seal");
  ASSERT_TRUE(lab.sync().report.pushed);
  office.activate();
  ASSERT_TRUE(office.sync().report.pushed);
  add_node("n9", "From the office");
  lab.activate();
  add_node("n2", "From the lab");
  SyncCycleResult result;
  {
    FaultHookScope hook([&](FaultPoint point) {
      if (point != FaultPoint::AfterCommit) return;
      set_fault_hook_for_testing({});
      office.activate();
      ASSERT_TRUE(office.sync().report.pushed);
      lab.activate();
    });
    result = lab.sync();
  }
  EXPECT_TRUE(result.report.pushed);
  EXPECT_TRUE(result.report.pull_recommended);
  EXPECT_EQ(result.report.warnings, std::vector<std::string>{std::string(REPULLED_WARNING)});
  EXPECT_FALSE(result.unsent_error);
  EXPECT_TRUE(fs::exists(lab.space_dir() / "import-pending"));
  EXPECT_EQ(sql_rows("SELECT id FROM kb_nodes WHERE id = 'n9'"), nlohmann::json::array());

  const SyncCycleResult next = lab.sync(SyncMode::Push);
  ASSERT_TRUE(next.report.import);
  EXPECT_EQ(next.report.warnings, std::vector<std::string>{std::string(TOOK_OTHERS_WARNING)});
  EXPECT_EQ(sql_rows("SELECT id FROM kb_nodes WHERE id = 'n9'").size(), 1u);
  EXPECT_FALSE(fs::exists(lab.space_dir() / "import-pending"));
}

// A push that fails twice keeps the commit, warns, and is no good sync: the caller hears of it
// and the commit counts as unsent until a later run sends it.
TEST_F(CycleTest, APushThatFailsTwiceIsReportedAsUnsent) {
  engine_test::Computer lab("Lab", url, TOKEN);
  add_node("n1", "Pump seal");
  ASSERT_TRUE(lab.sync().report.pushed);
  add_node("n2", "Valve");
  server.set_interceptor([](const httplib::Request& req, httplib::Response& res) {
    if (req.target.find("receive-pack") == std::string::npos) return false;
    res.status = 503;
    return true;
  });
  const SyncCycleResult result = lab.sync();
  EXPECT_TRUE(result.report.committed);
  EXPECT_FALSE(result.report.pushed);
  ASSERT_EQ(result.report.warnings.size(), 1u);
  EXPECT_TRUE(result.report.warnings[0].starts_with(
      "Push failed; the commit is kept and pushed next time. "))
      << result.report.warnings[0];
  ASSERT_TRUE(result.unsent_error);
  EXPECT_NE(result.unsent_error->find("Could not reach the repository"), std::string::npos)
      << *result.unsent_error;
  EXPECT_TRUE(head_ahead_of_remote(lab.space_dir(), "main"));

  server.set_interceptor({});
  const SyncCycleResult later = lab.sync();
  EXPECT_TRUE(later.report.pushed);
  EXPECT_FALSE(later.unsent_error);
  EXPECT_FALSE(head_ahead_of_remote(lab.space_dir(), "main"));
}

TEST_F(CycleTest, AWrongTokenFailsTheFetch) {
  engine_test::Computer lab("Lab", url, "not-the-token");
  add_node("n1", "Pump seal");
  try {
    lab.sync();
    ADD_FAILURE() << "synced";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "The repository rejected the stored sign-in.");
  }
  EXPECT_TRUE(server.users().empty());
}

// A run that stops after its export commits the leftovers first next time; one that stops in
// the middle of its import imports again next time.
TEST_F(CycleTest, InterruptedRunsAreCompletedByTheNextOne) {
  engine_test::Computer lab("Lab", url, TOKEN), office("Office", url, TOKEN);
  lab.activate();
  add_node("n1", "Pump seal");
  ASSERT_TRUE(lab.sync().report.pushed);
  add_node("n2", "Valve");
  {
    FaultHookScope hook([](FaultPoint point) {
      if (point == FaultPoint::AfterExport) throw Crash{};
    });
    EXPECT_THROW(lab.sync(), Crash);
  }
  const SyncCycleResult recovered = lab.sync();
  EXPECT_EQ(recovered.report.warnings, std::vector<std::string>{std::string(RECOVERED_WARNING)});
  EXPECT_TRUE(recovered.report.pushed);

  office.activate();
  {
    FaultHookScope hook([](FaultPoint point) {
      if (point == FaultPoint::MidImport) throw Crash{};
    });
    EXPECT_THROW(office.sync(), Crash);
  }
  EXPECT_TRUE(fs::exists(office.space_dir() / "no-base"));
  const SyncCycleResult again = office.sync();
  ASSERT_TRUE(again.report.import);
  EXPECT_EQ(sql_rows("SELECT id FROM kb_nodes WHERE id IN ('n1', 'n2')").size(), 2u);
  EXPECT_FALSE(fs::exists(office.space_dir() / "no-base"));
  EXPECT_FALSE(fs::exists(office.space_dir() / "import-pending"));
}

// A remote rewritten by a forced push that drops a workspace file: the local copy goes only
// after its text was kept as a version.
TEST_F(CycleTest, AForcedPushThatDropsAFileLeavesAVersion) {
  engine_test::Computer lab("Lab", url, TOKEN);
  put(lab.workspace() / "notes" / "a.md", "# A, only here\n");
  add_node("n1", "Pump seal");
  ASSERT_TRUE(lab.sync().report.pushed);
  engine_test::PlainClone other(url, TOKEN);
  add_node("n2", "Valve");
  ASSERT_TRUE(lab.sync().report.pushed);

  fs::remove(other.path() / "workspace/notes/a.md");
  ASSERT_EQ(other.commit_and_push("rewritten", {"--force"}), 0) << other.last_output();
  lab.activate();
  const SyncCycleResult result = lab.sync();
  EXPECT_EQ(result.report.merged, "merge");
  EXPECT_FALSE(fs::exists(lab.workspace() / "notes" / "a.md"));
  EXPECT_EQ(sql_rows("SELECT content FROM versions WHERE org_id = 'org-1' AND path = 'notes/a.md'"),
            nlohmann::json::parse(R"([["# A, only here\n"]])"));
}

TEST_F(CycleTest, AForeignRepositoryIsRefusedBeforeAnythingIsImported) {
  engine_test::Computer lab("Lab", url, TOKEN);
  add_node("n1", "Pump seal");
  ASSERT_TRUE(lab.sync().report.pushed);
  // Another person's computer, another personal space, same repository.
  orvu::test::GitServer other_server{TOKEN};
  const std::string other_url = other_server.create_repo("other");
  engine_test::Computer stranger("Stranger", other_url, TOKEN);
  stranger.activate();
  core::set_registry_context(std::string("org-2"));
  SyncJob job = stranger.job();
  job.space_id = "org-2";
  job.folder.space_id = "org-2";
  job.config = engine_test::config_for(url);
  sql_run(
      "INSERT INTO organizations (id, name, slug, kind, created_at) VALUES ('org-2', 'Sam', "
      "'sam', 'personal', '2026-01-01T00:00:00.000Z')");
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('mine', 'org-2', "
      "'fact', 'Mine', 'x')");
  try {
    run_sync_cycle(job);
    ADD_FAILURE() << "synced";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(),
              "This repository belongs to another space: it holds another person's personal "
              "space.");
  }
  EXPECT_EQ(sql_rows("SELECT id FROM kb_nodes ORDER BY id"),
            nlohmann::json::parse(R"([["mine"]])"));
}

}  // namespace
}  // namespace orvu::gitsync

namespace orvu::gitsync {
namespace {

// A run killed inside a real merge leaves conflict markers in the tree; the next run must not
// commit them, and both edits survive it: one live, the other kept as a conflict.
TEST_F(CycleTest, ARunStoppedInsideAMergeIsMergedAgainCleanly) {
  engine_test::Computer lab("Lab", url, TOKEN), office("Office", url, TOKEN);
  lab.activate();
  add_node("n1", "Pump seal");
  ASSERT_TRUE(lab.sync().report.pushed);
  office.activate();
  ASSERT_TRUE(office.sync().report.pushed);
  sql_run(
      "UPDATE kb_nodes SET title = 'Office title', updated_at = '2026-03-03T10:00:00.000Z' "
      "WHERE id = 'n1'");
  // The office's edit is committed but cannot be sent: a real merge follows later.
  server.set_interceptor([](const httplib::Request& req, httplib::Response& res) {
    if (req.target.find("receive-pack") == std::string::npos) return false;
    res.status = 503;
    return true;
  });
  ASSERT_TRUE(office.sync().report.committed);
  server.set_interceptor({});
  lab.activate();
  sql_run(
      "UPDATE kb_nodes SET title = 'Lab title', updated_at = '2026-03-02T10:00:00.000Z' "
      "WHERE id = 'n1'");
  ASSERT_TRUE(lab.sync().report.pushed);
  office.activate();
  // The repository as a kill would leave it at that point: copied there, put back afterwards
  // (the thrown crash itself runs the merge's clean-up, which a kill does not).
  orvu::test::TempDir frozen;
  {
    FaultHookScope hook([&](FaultPoint point) {
      if (point != FaultPoint::MidMerge) return;
      fs::copy(office.repo_dir(), frozen.path() / "repo", fs::copy_options::recursive);
      throw Crash{};
    });
    EXPECT_THROW(office.sync(), Crash);
  }
  fs::remove_all(office.repo_dir());
  fs::copy(frozen.path() / "repo", office.repo_dir(), fs::copy_options::recursive);
  const SyncCycleResult again = office.sync();
  EXPECT_EQ(again.report.merged, "merge");
  EXPECT_TRUE(again.report.pushed);
  EXPECT_EQ(sql_rows("SELECT title FROM kb_nodes WHERE id = 'n1'"),
            nlohmann::json::parse(R"([["Office title"]])"));
  const auto conflicts = sql_rows("SELECT remote_json FROM sync_conflicts WHERE record_id = 'n1'");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_NE(conflicts[0][0].get<std::string>().find("Lab title"), std::string::npos);
  engine_test::PlainClone remote(url, TOKEN);
  std::string history;
  remote.git({"log", "-p", "--format=%s"}, &history);
  EXPECT_EQ(history.find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(history.find("recovered changes"), std::string::npos);
}

}  // namespace
}  // namespace orvu::gitsync
