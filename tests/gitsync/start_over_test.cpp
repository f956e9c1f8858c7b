// Starting a space's repository over against the test git server: the new one-commit history
// replaces the remote branch, and a failure at any step before the new working copy is in place
// leaves the space syncing with its old one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/sync_lock.hpp"
#include "engine_fixture.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/fault_points.hpp"
#include "hosts/git_config.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::engine_test {
namespace {

using nlohmann::json;
using orvu::test::call;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;
namespace t = connect_texts;

// Token for the test git server and for each connect call.
constexpr const char* TOKEN = "tok";

// Wraps a record as the args object every command takes.
json args(json record) {
  return {{"args", std::move(record)}};
}

json org_args() {
  return args({{"org_id", "org-1"}});
}

// Commands answer with a JSON string, which is parsed here.
json parsed(const json& answer) {
  return json::parse(answer.get<std::string>());
}

void add_node(const char* id, const char* title) {
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES (?1, "
      "'org-1', 'fact', ?2, 'text', '2026-03-01T10:00:00.000Z')",
      {id, title});
}

// Runs git in dir and strips trailing newlines and carriage returns, so outputs compare as plain
// strings.
std::string git_out(const fs::path& dir, const std::vector<std::string>& git_args) {
  std::string out;
  EXPECT_EQ(orvu::test::run_git(dir, git_args, &out), 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class StartOverTest : public ::testing::Test {
 protected:
  // Swaps in a memory credential store, creates the me/space repo and shortens the pause around
  // the connect lock.
  void SetUp() override {
    prepare_process();
    core::set_credential_store_for_testing(store_);
    url_ = server_.create_repo("me/space");
    set_connect_lock_pause_for_testing(std::chrono::milliseconds(1));
  }
  // Undoes every testing hook, so later tests run with the defaults.
  void TearDown() override {
    set_fault_hook_for_testing(nullptr);
    set_connect_lock_pause_for_testing(std::nullopt);
    core::set_credential_store_for_testing(nullptr);
  }

  // Connects with join add and every content kind included, and requires the first push to
  // succeed.
  void connect(Computer& c) {
    c.activate();
    json config = {{"remote", url_},
                   {"transport", ""},
                   {"branch", "main"},
                   {"username", ""},
                   {"author_name", ""},
                   {"author_email", ""},
                   {"include", {{"documents", true}, {"chats", true}, {"attachments", true}}},
                   {"connected_at", ""},
                   {"host_kind", ""}};
    const json outcome = parsed(call_ok(
        "git_sync_connect",
        args({{"org_id", "org-1"}, {"config", config}, {"token", TOKEN}, {"join", "add"}})));
    ASSERT_TRUE(outcome["report"]["pushed"].get<bool>()) << outcome.dump();
  }

  std::string remote_head() {
    return git_out(server_.repo_path("me/space"), {"rev-parse", "main"});
  }
  std::string local_head(const Computer& c) { return git_out(c.repo_dir(), {"rev-parse", "HEAD"}); }

  // Gives ok and mode of the newest sync-kind log row, shaped as [[ok, mode]].
  json start_over_log() {
    return sql_rows(
        "SELECT json_extract(report_json, '$.ok'), json_extract(report_json, '$.mode') FROM "
        "sync_log WHERE kind = 'sync' ORDER BY rowid DESC LIMIT 1");
  }

  orvu::test::GitServer server_{TOKEN};
  std::string url_;
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
};

TEST_F(StartOverTest, ReplacesTheHistoryWithOneCommitAndTheSpaceSyncsOn) {
  Computer a("a", url_, TOKEN);
  add_node("n1", "Pump seal");
  connect(a);
  add_node("n2", "Valve");
  ASSERT_TRUE(call("git_sync_now", org_args()).ok);
  // Deleting n2 after it was synced leaves a tombstone, which the new history must not carry.
  sql_run("DELETE FROM kb_nodes WHERE id = 'n2'");
  ASSERT_FALSE(sql_rows("SELECT 1 FROM sync_tombstones").empty());
  hosts::GitConfig config = *hosts::read_git_config(a.space_dir());
  // The reset_by mark and a stale repo-old folder from an interrupted run must both be cleared by
  // starting over.
  config.reset_by = "b";
  hosts::git_sync_write_config(a.space_dir(), config);
  orvu::test::write_file(a.space_dir() / "repo-old" / "leftover", "from an interrupted run");

  const json text = call_ok("git_sync_start_over", org_args());
  const json report = parsed(text);
  // The report describes a plain push: nothing fetched or merged, no import, zero duration and
  // zero tombstones exported.
  EXPECT_EQ(report["mode"], "push");
  EXPECT_FALSE(report["fetched"].get<bool>());
  EXPECT_EQ(report["merged"], "");
  EXPECT_TRUE(report["committed"].get<bool>());
  EXPECT_TRUE(report["pushed"].get<bool>());
  EXPECT_EQ(report["duration_ms"], 0);
  EXPECT_TRUE(report["import"].is_null());
  EXPECT_EQ(report["export"]["tombstones"], 0) << report.dump();

  const fs::path bare = server_.repo_path("me/space");
  EXPECT_EQ(remote_head(), report["commit"].get<std::string>());
  // The branch holds one root commit, and its records list only n1.
  EXPECT_EQ(git_out(bare, {"rev-list", "--count", "main"}), "1") << "one root commit";
  EXPECT_EQ(git_out(bare, {"log", "-1", "--format=%s", "main"}), "Orvu sync from a: started over");
  EXPECT_EQ(git_out(bare, {"ls-tree", "--name-only", "main", "records/kb_nodes/"}),
            "records/kb_nodes/n1.json");
  EXPECT_EQ(local_head(a), remote_head());
  // The temporary folders and the base-commit marker are gone, and sync_tombstones and sync_seen
  // are emptied.
  EXPECT_FALSE(fs::exists(a.space_dir() / "repo-new"));
  EXPECT_FALSE(fs::exists(a.space_dir() / "repo-old"));
  EXPECT_FALSE(fs::exists(a.space_dir() / "base-commit"));
  EXPECT_FALSE(hosts::read_git_config(a.space_dir())->reset_by.has_value());
  EXPECT_TRUE(sql_rows("SELECT 1 FROM sync_tombstones").empty());
  EXPECT_TRUE(sql_rows("SELECT 1 FROM sync_seen").empty());
  // Logged as a successful push.
  EXPECT_EQ(start_over_log(), json::array({json::array({1, "push"})}));

  add_node("n3", "Chamber");
  const auto synced = call("git_sync_now", org_args());
  EXPECT_TRUE(synced.ok) << synced.value.dump();
  // The next sync builds on the new root, so the count becomes 2.
  EXPECT_EQ(git_out(bare, {"rev-list", "--count", "main"}), "2");
  EXPECT_EQ(git_out(bare, {"ls-tree", "--name-only", "main", "records/kb_nodes/"}),
            "records/kb_nodes/n1.json\nrecords/kb_nodes/n3.json");
}

TEST_F(StartOverTest, AFailureMidwayLeavesTheSpaceSyncingAsBefore) {
  // Each failure point gets a fresh repo, so earlier rounds do not affect the commit counts.
  for (const FaultPoint point :
       {FaultPoint::AfterExport, FaultPoint::AfterCommit, FaultPoint::MidPush}) {
    url_ = server_.create_repo(std::string("me/space-") + std::string(fault_point_name(point)));
    Computer a("a", url_, TOKEN);
    add_node("n1", "Pump seal");
    connect(a);
    const std::string bare_name = "me/space-" + std::string(fault_point_name(point));
    const fs::path bare = server_.repo_path(bare_name);
    // Remote head, commit count and base-commit marker are read before the attempt, to compare
    // after the failure.
    const std::string before = git_out(bare, {"rev-parse", "main"});
    const int commits = std::stoi(git_out(bare, {"rev-list", "--count", "main"}));
    const std::string markers = orvu::test::read_file(a.space_dir() / "base-commit");

    // The hook throws only at the chosen point.
    set_fault_hook_for_testing([point](FaultPoint reached) {
      if (reached == point) throw std::runtime_error("stopped here");
    });
    EXPECT_NE(call_error("git_sync_start_over", org_args()).find("stopped here"),
              std::string::npos);
    set_fault_hook_for_testing(nullptr);

    const std::string name(fault_point_name(point));
    // Even MidPush leaves the remote branch where it was, and the local copy, marker and temporary
    // folder are untouched; the attempt is logged as a failed push.
    EXPECT_EQ(git_out(bare, {"rev-parse", "main"}), before) << name;
    EXPECT_EQ(local_head(a), before) << name;
    EXPECT_EQ(orvu::test::read_file(a.space_dir() / "base-commit"), markers) << name;
    EXPECT_FALSE(fs::exists(a.space_dir() / "repo-new")) << name;
    EXPECT_EQ(start_over_log(), json::array({json::array({0, "push"})})) << name;

    add_node("n2", "Valve");
    const auto synced = call("git_sync_now", org_args());
    EXPECT_TRUE(synced.ok) << name << ": " << synced.value.dump();
    // An ordinary sync afterwards adds exactly one commit to the old history.
    EXPECT_EQ(git_out(bare, {"rev-list", "--count", "main"}), std::to_string(commits + 1)) << name;
  }
}

TEST_F(StartOverTest, AFailedSwapPutsTheOldWorkingCopyBackAndAnotherStartOverFinishes) {
  Computer a("a", url_, TOKEN);
  add_node("n1", "Pump seal");
  connect(a);
  const std::string before = local_head(a);
  set_fault_hook_for_testing([](FaultPoint reached) {
    // The swap fails after the push, so the remote has moved while the old working copy is
    // restored and repo-old removed.
    if (reached == FaultPoint::MidSwap) throw AppError::io("disk gone");
  });
  EXPECT_EQ(call_error("git_sync_start_over", org_args()), "IO error: disk gone");
  set_fault_hook_for_testing(nullptr);
  EXPECT_EQ(local_head(a), before) << "the old working copy is back in place";
  EXPECT_FALSE(fs::exists(a.space_dir() / "repo-old"));
  EXPECT_NE(remote_head(), before) << "the push had gone through";

  // Stopped between the two renames (as a crash would): the old copy lies aside, none in place.
  fs::rename(a.repo_dir(), a.space_dir() / "repo-old");
  const json report = parsed(call_ok("git_sync_start_over", org_args()));
  EXPECT_EQ(remote_head(), report["commit"].get<std::string>());
  EXPECT_EQ(local_head(a), remote_head());
  EXPECT_FALSE(fs::exists(a.space_dir() / "repo-new"));
  EXPECT_FALSE(fs::exists(a.space_dir() / "repo-old"));
  EXPECT_TRUE(call("git_sync_now", org_args()).ok);
}

TEST_F(StartOverTest, ChatsWaitingForAnAbsentTeamSpaceStopIt) {
  Computer a("a", url_, TOKEN);
  // Three chats point at the team id.
  sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Team', ?1, 'team')",
          {test::TEAM_ID});
  for (const char* id : {"c1", "c2", "c3"})
    sql_run(
        "INSERT INTO chat_sessions (id, user_id, org_id, title, space_id, updated_at) VALUES (?1, "
        "'user-1', 'org-1', 'Chat', ?2, '2026-03-01T10:00:00.000Z')",
        {id, test::TEAM_ID});
  connect(a);

  Computer b("b", url_, TOKEN);
  add_node("n1", "Pump seal");
  connect(b);
  const std::string before = remote_head();
  // b is refused with the waiting-chats text counting 3, before anything changes remotely or
  // locally, and the refusal is logged as a failed push.
  EXPECT_EQ(call_error("git_sync_start_over", org_args()), fmt::format(t::WAITING_CHATS, 3));
  EXPECT_EQ(remote_head(), before);
  EXPECT_EQ(local_head(b), before);
  EXPECT_EQ(start_over_log(), json::array({json::array({0, "push"})}));

  a.activate();
  // Once a is active again, the start over goes through.
  EXPECT_TRUE(call("git_sync_start_over", org_args()).ok) << "the laptop that has them may";
}

TEST_F(StartOverTest, RefusalsBeforeAnyWork) {
  Computer a("a", url_, TOKEN);
  // Refusals come before connecting, under the global lock, for a team space where org-1 is only a
  // member, and when the stored token is marked rejected; the remote head never moves.
  EXPECT_EQ(call_error("git_sync_start_over", org_args()), "No repository is connected");
  connect(a);
  const std::string before = remote_head();

  {
    const core::SyncLockGuard held = core::sync_try_lock();
    EXPECT_EQ(call_error("git_sync_start_over", org_args()), "A sync is already running");
  }

  const std::string team = test::TEAM_ID;
  sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Team', ?1, 'team')",
          {team});
  sql_run(
      "INSERT INTO space_members (space_id, user_id, role, status, joined_at, updated_at) VALUES "
      "(?1, 'org-1', 'member', 'active', '2026-01-01', '2026-01-01')",
      {team});
  EXPECT_EQ(call_error("git_sync_start_over", args({{"org_id", team}})), t::ONLY_OWNER_STARTS_OVER);

  hosts::GitConfig config = *hosts::read_git_config(a.space_dir());
  config.token_rejected_at = "2026-03-01T10:00:00.000Z";
  hosts::git_sync_write_config(a.space_dir(), config);
  EXPECT_EQ(call_error("git_sync_start_over", org_args()), t::SIGN_IN_FIRST);
  EXPECT_EQ(remote_head(), before);
}

}  // namespace
}  // namespace orvu::gitsync::engine_test
