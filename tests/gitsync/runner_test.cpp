/*
 * Checks run_space_sync, which guards, runs and records one sync of a space, through the SyncTest
 * fixture. connect stores a config and, when asked, a token; then and then_fail set what the sync
 * cycle returns or throws. runs, shell_ events, sync_log_rows and the registry show what happened.
 * The gates (sign-in, reset, address, busy slot, lock, membership) are checked by their refusal
 * text and by the traces each leaves. classify_sync_error maps an error text to a class name and a
 * wait before retry, which the runner writes into the space's state.
 */
#include <gtest/gtest.h>

#include "core/spaces.hpp"
#include "gitsync/runner.hpp"
#include "gitsync/status.hpp"
#include "hosts/refusal.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::test {
namespace {

class RunnerTest : public SyncTest {
 protected:
  // Returns the text of the AppError the run throws; a run that returns normally fails the test
  // and gives an empty string.
  std::string run_error(const core::SpaceFolder& folder, const hosts::GitConfig& config,
                        SyncMode mode = SyncMode::Sync) {
    try {
      run_space_sync(&shell_, folder, config, mode);
    } catch (const AppError& e) {
      return e.display();
    }
    ADD_FAILURE() << "the run succeeded";
    return {};
  }
  // Collects the state field of each sync-status event, in the order the events were emitted.
  std::vector<std::string> status_states() {
    std::vector<std::string> states;
    for (const auto& e : shell_.events("sync-status")) states.push_back(e.second["state"]);
    return states;
  }
};

TEST_F(RunnerTest, GatesStopBeforeAnythingIsClaimedSentOrLogged) {
  struct Case {
    std::string name;
    std::function<void(hosts::GitConfig&)> change;
    bool token;
    std::string text;
  };
  // A rejected token wins over a reset; the no-token text is expected even with an upper-case
  // HTTPS scheme, so the scheme is matched without regard to case.
  const std::vector<Case> cases = {
      {"rejected", [](hosts::GitConfig& c) { c.token_rejected_at = "2026-01-01"; }, true,
       "Needs your sign-in: the host no longer accepts the stored one."},
      {"rejected before reset",
       [](hosts::GitConfig& c) {
         c.token_rejected_at = "2026-01-01";
         c.reset_by = "laptop-2";
       },
       true, "Needs your sign-in: the host no longer accepts the stored one."},
      {"reset", [](hosts::GitConfig& c) { c.reset_by = "laptop-2"; }, true,
       "The repository was started over from laptop-2. Choose how to continue first."},
      {"no token", [](hosts::GitConfig&) {}, false,
       "Needs your sign-in: no token is stored for the repository"},
      {"capital scheme, no token", [](hosts::GitConfig& c) { c.remote = "HTTPS://X.test/a.git"; },
       false, "Needs your sign-in: no token is stored for the repository"},
  };
  for (const Case& c : cases) {
    hosts::GitConfig config = config_for();
    c.change(config);
    // The token is removed before each case, so cases that connect without one really have none
    // stored.
    store_->remove(core::KEYRING_SERVICE, core::keyring_user(REMOTE));
    const core::SpaceFolder folder = connect(PERSON, config, c.token);
    EXPECT_EQ(run_error(folder, config), c.text) << c.name;
  }
  // After all five refusals no cycle ran, no event was emitted, nothing was logged and the slot is
  // free.
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(sync_log_rows().empty());
  EXPECT_FALSE(core::registry_lock()->running);
}

TEST_F(RunnerTest, GoodRunIsShownLoggedWithSortedKeysAndRemembered) {
  const core::SpaceFolder folder = connect(PERSON, config_for());
  // The cycle sees the stored token, the requested mode and no forced import, and runs while the
  // registry names this space as running.
  then([](const SyncJob& job) {
    EXPECT_EQ(job.token, "secret-token");
    EXPECT_EQ(job.mode, SyncMode::Sync);
    EXPECT_FALSE(job.force_import);
    // The slot is held while the cycle runs.
    EXPECT_EQ(core::registry_lock()->running, std::string(PERSON));
    SyncCycleResult r;
    r.report.mode = "sync";
    r.report.merged = "none";
    r.report.pushed = true;
    r.report.import = nlohmann::ordered_json{{"changed", true}};
    return r;
  });
  const syncfmt::SyncRunReport report =
      run_space_sync(&shell_, folder, config_for(), SyncMode::Sync);
  EXPECT_TRUE(report.pushed);
  // A good run emits syncing then idle, and the last event carries changed from the import report.
  EXPECT_EQ(status_states(), (std::vector<std::string>{"syncing", "idle"}));
  EXPECT_TRUE(shell_.events("sync-status").back().second["changed"].get<bool>());
  const nlohmann::json rows = sync_log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], REMOTE);
  const std::string text = rows[0][2];
  // The logged JSON lists mode, ok and report in that order, with commit first inside report, as
  // sorted keys give.
  EXPECT_TRUE(text.starts_with(R"({"mode":"sync","ok":true,"report":{"commit":null,)")) << text;
  auto registry = core::registry_lock();
  EXPECT_FALSE(registry->running);
  // Success clears the running slot and records both the last sync time and the last attempt.
  EXPECT_TRUE(registry->state_of(PERSON).last_sync_at);
  EXPECT_TRUE(registry->state_of(PERSON).last_attempt);
}

TEST_F(RunnerTest, ErrorClassesAndTheirWaits) {
  struct Case {
    std::string text;
    std::string_view name;
    int wait;
  };
  // Texts naming network trouble, matched without regard to case as RESOLVE shows, are offline
  // with a 600-second wait, as is the retry class; other texts need attention and wait 3600
  // seconds.
  const std::vector<Case> cases = {
      {"The repository did not accept this sync. Your sign-in still works; Orvu tries again "
       "shortly.",
       "retry", 600},
      {"Could not reach git.example.test: refused", "offline", 600},
      {"Could not RESOLVE host", "offline", 600},
      {"Operation timed out", "offline", 600},
      {"Connection reset", "offline", 600},
      {"Network is down", "offline", 600},
      {"Merge refused", "attention", 3600},
  };
  for (const Case& c : cases) {
    const SyncErrorClass k = classify_sync_error(c.text);
    EXPECT_EQ(k.name, c.name) << c.text;
    EXPECT_EQ(k.wait.count(), c.wait) << c.text;
  }
}

TEST_F(RunnerTest, FailureIsLoggedClassedAndWaitsItsClass) {
  // The manual clock fixes now, so retry_after can be compared exactly.
  use_manual_clock();
  const core::SpaceFolder folder = connect(PERSON, config_for());
  then_fail("Could not reach git.example.test: refused");
  EXPECT_EQ(run_error(folder, config_for()), "Could not reach git.example.test: refused");
  {
    auto registry = core::registry_lock();
    const auto& state = registry->state_of(PERSON);
    // The stored error puts the offline prefix before the raw text.
    EXPECT_EQ(state.last_error,
              "Could not reach the repository: Could not reach git.example.test: refused");
    EXPECT_EQ(state.retry_after, clock_.now + std::chrono::seconds(600));
    EXPECT_FALSE(state.last_sync_at);
  }
  EXPECT_EQ(status_states(), (std::vector<std::string>{"syncing", "offline"}));
  const nlohmann::json rows = sync_log_rows();
  ASSERT_EQ(rows.size(), 1u);
  // A failed run is still logged, with ok false and only the error in the report.
  EXPECT_EQ(
      rows[0][2],
      R"({"mode":"sync","ok":false,"report":{"error":"Could not reach git.example.test: refused"}})");

  // A failure of the attention class sets the wait to 3600 seconds.
  then_fail("Merge refused");
  run_error(folder, config_for());
  EXPECT_EQ(core::registry_lock()->state_of(PERSON).retry_after,
            clock_.now + std::chrono::seconds(3600));
}

TEST_F(RunnerTest, AddressRefusalComesAfterSyncingAndIsRecorded) {
  // A folder path instead of a URL: the refusal comes after the syncing event, is logged once and
  // sets a retry time, but no cycle runs.
  hosts::GitConfig config = config_for("/mnt/share/space");
  const core::SpaceFolder folder = connect(PERSON, config, false);
  const std::string text = run_error(folder, config);
  EXPECT_TRUE(
      text.starts_with("Orvu syncs over https only: this space still syncs through a "
                       "shared folder"))
      << text;
  EXPECT_EQ(runs(), 0u);
  EXPECT_EQ(status_states().front(), "syncing");
  EXPECT_EQ(sync_log_rows().size(), 1u);
  EXPECT_EQ(core::registry_lock()->state_of(PERSON).retry_after.has_value(), true);

  // Plain http is refused too, even with a token stored.
  hosts::GitConfig plain = config_for("http://git.example.test/me/space.git");
  const core::SpaceFolder again = connect(PERSON, plain, true);
  EXPECT_TRUE(run_error(again, plain)
                  .starts_with("Orvu syncs over https only: this space's "
                               "address starts with http://"));
  EXPECT_EQ(runs(), 0u);
}

TEST_F(RunnerTest, ABusySlotOrLockLeavesNoTrace) {
  const core::SpaceFolder folder = connect(PERSON, config_for());
  // Another space holding the slot refuses the run before any event.
  ASSERT_TRUE(claim_sync_slot("other-space"));
  EXPECT_EQ(run_error(folder, config_for()), "A sync is already running");
  EXPECT_TRUE(shell_.events().empty());
  release_sync_slot("other-space");

  // An export holds the global lock: the run shows syncing and its end, and leaves nothing else.
  {
    core::SyncLockGuard held = core::sync_try_lock();
    EXPECT_EQ(run_error(folder, config_for()), "A sync is already running");
  }
  // Under the global lock the run emits two status events but writes no log row and no last
  // attempt.
  EXPECT_EQ(status_states().size(), 2u);
  EXPECT_TRUE(sync_log_rows().empty());
  EXPECT_FALSE(core::registry_lock()->state_of(PERSON).last_attempt);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(RunnerTest, TeamSpaceOfSomeoneElseIsRefusedBeforeAnyEvent) {
  const core::SpaceFolder folder = connect(TEAM_ID, config_for());
  // With every membership row marked removed, the team space is refused before any event and the
  // slot stays free; reactivating lets the next run through.
  orvu::test::sql_run("UPDATE space_members SET status = 'removed'");
  EXPECT_EQ(run_error(folder, config_for()), "This space is not one of yours.");
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_FALSE(core::registry_lock()->running);

  orvu::test::sql_run("UPDATE space_members SET status = 'active'");
  run_space_sync(&shell_, folder, config_for(), SyncMode::Sync);
  EXPECT_EQ(runs(), 1u);
}

TEST_F(RunnerTest, ARefusedTokenTheHostDoesNotAcceptIsMarkedAndGatesTheNextRun) {
  const core::SpaceFolder folder = connect(PERSON, config_for());
  // A failure text saying authentication failed makes the runner write token_rejected_at into the
  // stored config, so the next run stops at the sign-in gate without a second cycle.
  then_fail("git rejected the stored sign-in (authentication failed)");
  run_error(folder, config_for());
  const auto config = hosts::read_git_config(folder.dir);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->token_rejected_at);
  EXPECT_EQ(run_error(folder, *config),
            "Needs your sign-in: the host no longer accepts the stored one.");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(RunnerTest, APushThatFailedAfterTheCommitIsAnOfflineFailure) {
  use_manual_clock();
  const core::SpaceFolder folder = connect(PERSON, config_for());
  // The cycle commits but returns unsent_error, which the runner treats as an offline failure.
  then([](const SyncJob&) {
    SyncCycleResult r;
    r.report.mode = "sync";
    r.report.merged = "none";
    r.report.committed = true;
    r.report.commit = std::string(40, 'a');
    r.report.warnings = {"Push failed; the commit is kept and pushed next time. E1 E2"};
    r.unsent_error = "E1 E2";
    return r;
  });
  const syncfmt::SyncRunReport report =
      run_space_sync(&shell_, folder, config_for(), SyncMode::Sync);
  // The returned report keeps pushed false and committed true.
  EXPECT_FALSE(report.pushed);
  EXPECT_TRUE(report.committed);
  {
    auto registry = core::registry_lock();
    const auto& state = registry->state_of(PERSON);
    // State is handled as a failure with the 600-second offline wait and no last sync time, while
    // the log row still says ok true.
    EXPECT_EQ(state.last_error, "Could not reach the repository: E1 E2");
    EXPECT_EQ(state.retry_after, clock_.now + std::chrono::seconds(600));
    EXPECT_FALSE(state.last_sync_at);
  }
  EXPECT_EQ(status_states().back(), "offline");
  const std::string row = sync_log_rows()[0][2];
  EXPECT_TRUE(row.starts_with(R"({"mode":"sync","ok":true,)")) << row;
}

}  // namespace
}  // namespace orvu::gitsync::test
