/*
 * Drives the sync commands through call_ok and call_error on top of SyncTest's fixture, then reads
 * their effects back from the registry, the run counter, the queued jobs and the sync log. SetUp
 * shortens the pause git_sync_now waits between attempts. It also installs a scheduler whose pass
 * does nothing and whose keep_going answers false, so a scheduler started by a command never syncs
 * and runs() counts only command runs. TearDown drops the pause override before the base class
 * tears down, and the https-only address check is tested without the fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "gitsync/address_check.hpp"
#include "gitsync/runner.hpp"
#include "gitsync/scheduler.hpp"
#include "gitsync/sync_commands.hpp"
#include "support/time_scale.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::test {
namespace {

using orvu::test::call_error;
using orvu::test::call_ok;

// Wraps a record under the "args" key, the shape every command call here takes.
nlohmann::json args(nlohmann::json record) {
  return {{"args", std::move(record)}};
}

class CommandsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    set_sync_now_pause_for_testing(std::chrono::milliseconds(1));
    SchedulerSettings quiet;
    quiet.interval = std::chrono::hours(1);
    // An hour's interval, an empty pass and a keep_going of false keep any scheduler started here
    // from running a sync of its own.
    quiet.pass = [](shell::Shell*) {};
    quiet.keep_going = [] { return false; };
    set_scheduler_for_testing(quiet);
  }
  void TearDown() override {
    set_sync_now_pause_for_testing(std::nullopt);
    SyncTest::TearDown();
  }
};

TEST(AddressCheck, HttpsOnly) {
  struct Case {
    std::string address;
    std::string starts;  // empty: passes
  };
  const std::string plain = "Orvu syncs over https only: this space's address starts with http://";
  const std::string folder = "Orvu syncs over https only: this space still syncs through a shared";
  const std::vector<Case> cases = {
      {"https://git.example.test/a.git", ""},
      {"  https://git.example.test/a.git", ""},
      {"HTTPS://git.example.test/a.git", ""},
      {"http://git.example.test/a.git", plain},
      {"HTTP://git.example.test/a.git", plain},
      {" Http://x", plain},
      {"/mnt/share/space", folder},
      {"git@git.example.test:a.git", folder},
      {"", folder},
  };
  for (const Case& c : cases) {
    // A passing address must have an empty prefix, and a refused one must have a non-empty prefix
    // that its display text starts with, so a case passed or refused against its expectation fails
    // either way.
    try {
      check_sync_url(c.address);
      EXPECT_TRUE(c.starts.empty()) << c.address;
    } catch (const AppError& e) {
      EXPECT_TRUE(!c.starts.empty() && e.display().starts_with(c.starts))
          << c.address << ": " << e.display();
    }
  }
}

TEST_F(CommandsTest, SyncNowNeedsAConfigurationAndIgnoresTheRetryWaitAndAuto) {
  EXPECT_EQ(call_error("git_sync_now", args({{"org_id", PERSON}})), "Sync is off");
  hosts::GitConfig config = config_for();
  config.auto_sync = false;
  connect(PERSON, config);
  {
    // An hour-long retry wait and a pending nudge are set to show that the command runs anyway and
    // clears the nudge.
    auto registry = core::registry_lock();
    registry->state_of(PERSON).retry_after =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    registry->state_of(PERSON).nudge = true;
  }
  const nlohmann::json answer = call_ok("git_sync_now", args({{"org_id", PERSON}}));
  ASSERT_TRUE(answer.is_string());
  const nlohmann::json report = nlohmann::json::parse(answer.get<std::string>());
  EXPECT_EQ(report["mode"], "sync");
  EXPECT_FALSE(report.contains("host_members"));
  EXPECT_TRUE(report["import"].is_null());
  EXPECT_EQ(runs(), 1u);
  EXPECT_FALSE(core::registry_lock()->state_of(PERSON).nudge);
  EXPECT_EQ(call_error("git_sync_now", args({{"org_id", "someone-else"}})),
            "This space is not one of yours.");
}

TEST_F(CommandsTest, SyncNowWaitsForTheRunningSyncAndGivesUpAfterSixtyOneRuns) {
  connect(PERSON, config_for());
  ASSERT_TRUE(claim_sync_slot("other"));
  EXPECT_EQ(call_error("git_sync_now", args({{"org_id", PERSON}})), "A sync is already running");
  EXPECT_EQ(runs(), 0u);

  // Freed while the command retries: the command's run goes through.
  core::registry_lock()->space_states.erase(PERSON);
  // Erasing the space's state beforehand lets the helper thread see the command reach its retry
  // loop: the command recreates the state when it nudges, and only then is the slot freed, so the
  // call succeeds on a later attempt.
  std::thread freer([] {
    // Wait until the command is retrying: it has nudged the space.
    orvu::test::wait_until([] { return core::registry_lock()->space_states.count(PERSON) > 0; },
                           std::chrono::seconds(60));
    release_sync_slot("other");
  });
  call_ok("git_sync_now", args({{"org_id", PERSON}}));
  freer.join();
  EXPECT_EQ(runs(), 1u);
}

TEST_F(CommandsTest, SetContextAnswersTheStatusAndStartsTheSchedulerOnlyForAPerson) {
  connect(PERSON, config_for());
  const nlohmann::json off = nlohmann::json::parse(
      call_ok("git_sync_set_context", args({{"org_id", "   "}})).get<std::string>());
  EXPECT_EQ(off["space_id"], "");
  EXPECT_EQ(off["state"], "off");
  EXPECT_FALSE(core::registry_context());
  // A true answer means this call started the scheduler, so the blank id did not; the quiet
  // settings are installed again before the next context change.
  EXPECT_TRUE(start_sync_scheduler(nullptr)) << "a blank id started the scheduler";
  set_scheduler_for_testing(
      SchedulerSettings{std::chrono::hours(1), [](shell::Shell*) {}, [] { return false; }});

  const nlohmann::json mine = nlohmann::json::parse(
      call_ok("git_sync_set_context", args({{"org_id", PERSON}})).get<std::string>());
  EXPECT_EQ(mine["space_id"], PERSON);
  EXPECT_EQ(mine["state"], "idle");
  EXPECT_FALSE(start_sync_scheduler(nullptr));
  call_ok("git_sync_set_context", args({{"org_id", "person-2"}}));
  EXPECT_EQ(core::registry_context(), "person-2");
}

TEST_F(CommandsTest, SetAutoWritesTheFlagAndOnlySwitchingOnNudges) {
  const core::SpaceFolder folder = connect(PERSON, config_for());
  const nlohmann::json status = nlohmann::json::parse(
      call_ok("git_sync_set_auto", args({{"org_id", PERSON}, {"auto", false}})).get<std::string>());
  EXPECT_FALSE(status["auto"].get<bool>());
  EXPECT_FALSE(hosts::read_git_config(folder.dir)->auto_sync);
  // Switching off writes auto_sync into git.json and does not nudge; only switching on sets the
  // nudge, and switching off afterwards leaves it set.
  EXPECT_FALSE(core::registry_lock()->state_of(PERSON).nudge);
  call_ok("git_sync_set_auto", args({{"org_id", PERSON}, {"auto", true}}));
  EXPECT_TRUE(core::registry_lock()->state_of(PERSON).nudge);
  call_ok("git_sync_set_auto", args({{"org_id", PERSON}, {"auto", false}}));
  EXPECT_TRUE(core::registry_lock()->state_of(PERSON).nudge);
  EXPECT_NE(call_error("git_sync_set_auto", args({{"org_id", PERSON}})).find("auto"),
            std::string::npos);
}

TEST_F(CommandsTest, RunByModeGatesAndLogs) {
  EXPECT_EQ(call_error("git_sync_run", args({{"org_id", PERSON}})), "No repository is connected");
  connect(PERSON, config_for(), false);
  // The mode is checked before the token, and mode names are case-sensitive, so "Sync" is unknown;
  // these refusals leave no sync log row.
  EXPECT_EQ(call_error("git_sync_run", args({{"org_id", PERSON}, {"mode", "Sync"}})),
            "Unknown sync action: Sync");
  EXPECT_EQ(call_error("git_sync_run", args({{"org_id", PERSON}})),
            "No token is stored for this repository. Sign in again, or enter one in Settings.");
  EXPECT_TRUE(sync_log_rows().empty());

  hosts::store_repo_signin(REMOTE, "secret-token");
  const nlohmann::json report = nlohmann::json::parse(
      call_ok("git_sync_run", args({{"org_id", PERSON}, {"mode", "pull"}})).get<std::string>());
  EXPECT_EQ(report["mode"], "pull");
  EXPECT_EQ(jobs().back().mode, SyncMode::Pull);
  // A null mode falls back to a full sync.
  call_ok("git_sync_run", args({{"org_id", PERSON}, {"mode", nullptr}}));
  EXPECT_EQ(jobs().back().mode, SyncMode::Sync);

  {
    // Holding the sync lock makes the run fail, yet the failure is logged: the three rows are the
    // pull, the default sync and this refused sync, with the JSON record in each row's third
    // column.
    core::SyncLockGuard held = core::sync_try_lock();
    EXPECT_EQ(call_error("git_sync_run", args({{"org_id", PERSON}})), "A sync is already running");
  }
  const nlohmann::json rows = sync_log_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][2],
            R"({"mode":"sync","ok":false,"report":{"error":"A sync is already running"}})");
  // No status event and no remembered outcome: the run went straight to the engine.
  EXPECT_FALSE(core::registry_lock()->state_of(PERSON).last_attempt);
}

}  // namespace
}  // namespace orvu::gitsync::test
