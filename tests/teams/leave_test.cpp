// Leaving a team space: the refusals the person reads before anything changes, and the
// member-file leave against a scripted team (syncs, member files, marker).
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.hpp"
#include "core/spaces.hpp"
#include "hosts/git_config.hpp"
#include "team_fixture.hpp"
#include "teams/leave.hpp"

namespace orvu::teams::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;

// Tests the space_leave command and the leave_by_member_files and leave_by_host_list routines.
// LeaveCommand writes a sync config into the team's sync folder with connect and reads the refusal
// text space_leave returns. MemberFileLeave instead calls the routines directly with a
// LeaveContext whose sync, member-file read and marker callbacks are scripted through runs_,
// files_ and marker_. Each scripted sync consumes one queued report, so the length of runs_ bounds
// how many syncs a leave can make. Every refusal is checked to leave the membership row active.
hosts::GitConfig config_for(std::string remote, bool documents = true) {
  hosts::GitConfig c;
  c.remote = std::move(remote);
  c.transport = "https";
  c.branch = "main";
  c.username = "git";
  c.author_name = "Me";
  c.author_email = "me@example.test";
  // The first SyncInclude flag follows documents; turning it off makes the leave refuse because
  // manuals are not sent.
  c.include = hosts::SyncInclude{documents, true, true};
  c.connected_at = "2026-01-01T00:00:00.000Z";
  c.host_kind = "other";
  return c;
}

class LeaveCommand : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
  }
  void connect(const std::string& remote, bool documents = true) {
    // A config in the team's sync folder is what the command treats as being connected; before it
    // exists, the leave refuses as not connected.
    hosts::git_sync_write_config(core::space_sync_dir(app_.app_dir(), TEAM, true).dir,
                                 config_for(remote, documents));
  }
  static std::string leave_error(const std::string& space = TEAM) {
    return call_error("space_leave", {{"args", {{"org_id", space}}}});
  }
};

// The refusals come in a fixed order: personal space, not connected, only member, only owner, then
// manuals off; each step adds just what clears the refusal before it.
TEST_F(LeaveCommand, RefusalsChangeNothing) {
  add_member(TEAM, ME, "owner");
  EXPECT_EQ(leave_error(ME), "Your personal space is yours: there is nothing to leave.");
  EXPECT_EQ(leave_error(),
            "This computer is not connected to Etch's repository, so the team would not hear "
            "that you left. Connect it in the sync card first, then leave.");
  connect("https://git.example.test/t/etch.git");
  EXPECT_EQ(leave_error(),
            "You are the only member of Etch. Invite someone and make them an owner first, then "
            "leave.");
  add_member(TEAM, "ann", "member");
  EXPECT_EQ(leave_error(),
            "You are the only owner of Etch. Make someone else an owner first, then leave.");
  add_member(TEAM, "bob", "owner");
  connect("https://git.example.test/t/etch.git", false);
  EXPECT_EQ(leave_error(),
            "This computer does not send manuals to Etch (Settings, Sync), so a manual added here "
            "would be lost. Turn manuals on there, let it sync, then leave.");
  // An unknown space id is refused as well, and after all the refusals the row is still active.
  EXPECT_EQ(leave_error("9f9f9f9f-0000-4000-8000-000000000000"), "This space is not one of yours.");
  EXPECT_EQ(member(TEAM, ME)[1], "active");
}

TEST_F(LeaveCommand, APendingLeaveIsNotStartedAgain) {
  add_member(TEAM, ME, "member");
  add_member(TEAM, "ann", "owner");
  connect("https://git.example.test/t/etch.git");
  // The marker's first line is a time and its second a user id; a missing or matching id means
  // this person's leave is under way, while another id means another account's leave.
  const fs::path marker = core::space_sync_dir(app_.app_dir(), TEAM, true).dir / "leaving";
  struct Case {
    std::string lines;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"2026-05-01T10:00:00.000Z\nme\n",
       "Your leave of Etch is already under way on this computer."},
      {"2026-05-01T10:00:00.000Z\n", "Your leave of Etch is already under way on this computer."},
      {"2026-05-01T10:00:00.000Z\nuser-2\n",
       "Another account's leave of Etch on this computer is not settled yet. Try again in a few "
       "minutes."},
  };
  for (const Case& c : cases) {
    // trunc rewrites the marker from scratch for each case.
    std::ofstream(marker, std::ios::trunc) << c.lines;
    EXPECT_EQ(leave_error(), c.text) << c.lines;
  }
  EXPECT_EQ(member(TEAM, ME)[1], "active");
}

TEST_F(LeaveCommand, SharedFolderSpaceLeavesWithoutTellingTheTeam) {
  add_member(TEAM, ME, "member");
  add_member(TEAM, "ann", "owner");
  // A plain path as the remote is a shared folder: the leave warns, removes the member, deletes
  // the space's nodes and its sync folder, and reports nothing as confirmed.
  connect("/srv/shared/etch");
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n', ?1, 'fact', 't', "
      "'c')",
      {TEAM});
  const json outcome = call_ok("space_leave", {{"args", {{"org_id", TEAM}}}});
  EXPECT_EQ(outcome,
            json({{"space_id", TEAM},
                  {"name", "Etch"},
                  {"warnings",
                   {"Etch synced through a shared folder, which Orvu no longer supports, so "
                    "nothing could be sent first: anything changed here since the last sync "
                    "stays only here. The others were not told."}},
                  {"shared_computer", false},
                  {"confirmed", false}}));
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
  EXPECT_TRUE(sql_rows("SELECT 1 FROM kb_nodes WHERE org_id = ?1", {TEAM}).empty());
  EXPECT_FALSE(fs::exists(core::space_sync_dir(app_.app_dir(), TEAM, true).dir));
}

TEST_F(LeaveCommand, AnotherAccountKeepsTheSpacesData) {
  add_member(TEAM, ME, "member");
  add_member(TEAM, "user-2", "owner");  // has a users row: another account of this computer
  connect("/srv/shared/etch");
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n', ?1, 'fact', 't', "
      "'c')",
      {TEAM});
  const json outcome = call_ok("space_leave", {{"args", {{"org_id", TEAM}}}});
  // Because another local account is a member, shared_computer is true and the space's nodes stay
  // in place.
  EXPECT_TRUE(outcome["shared_computer"].get<bool>());
  EXPECT_EQ(sql_rows("SELECT count(*) FROM kb_nodes WHERE org_id = ?1", {TEAM})[0][0], 1);
}

// The member-file leave with its syncs and the repository's member files scripted.
class MemberFileLeave : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
    add_member(TEAM, ME, "member");
    add_member(TEAM, "ann", "owner");
    // sync_now pops the next queued report; an empty queue or a nullopt entry throws "offline", so
    // a test makes a given sync fail by queuing nullopt there or by queuing fewer runs.
    context_.sync_now = [this] {
      if (runs_.empty()) throw AppError::other("offline");
      auto next = runs_.front();
      runs_.erase(runs_.begin());
      if (!next) throw AppError::other("offline");
      return *next;
    };
    context_.read_member_files = [this] {
      // An unset files_ makes the member-file read throw "fetch failed".
      if (!files_) throw AppError::other("fetch failed");
      return *files_;
    };
    context_.set_marker = [this](const std::optional<std::string>& at) {
      marker_ = at;
      // Only setting a value counts as a write, so a later clear to nullopt leaves the count
      // unchanged.
      if (at) ++markers_written_;
    };
  }
  static syncfmt::SyncRunReport run(bool pushed, bool pull = false) {
    syncfmt::SyncRunReport r;
    r.pushed = pushed;
    r.pull_recommended = pull;
    // Every report carries one import warning "w", so a result's warnings show how many syncs ran.
    r.import = nlohmann::ordered_json{{"warnings", {"w"}}};
    return r;
  }
  static syncfmt::MemberFile file(std::string user, std::string role, std::string status) {
    syncfmt::MemberFile f;
    f.user_id = std::move(user);
    f.role = std::move(role);
    f.status = std::move(status);
    return f;
  }
  // Returns the thrown message; a leave that goes through counts as a test failure.
  std::string leave_error() {
    try {
      leave_by_member_files(context_, TEAM, ME, "Etch");
    } catch (const AppError& e) {
      return e.display();
    }
    ADD_FAILURE() << "the leave went through";
    return {};
  }

  LeaveContext context_;
  std::vector<std::optional<syncfmt::SyncRunReport>> runs_;
  std::optional<std::vector<syncfmt::MemberFile>> files_;
  std::optional<std::string> marker_;
  int markers_written_ = 0;
};

TEST_F(MemberFileLeave, ConfirmedByTheRepository) {
  // Two syncs succeed and the files show the person removed with the owner still active. The leave
  // is confirmed: warnings come from both syncs, the marker was written once and then cleared, and
  // left_at is set.
  runs_ = {run(true), run(true)};
  files_ = {file(ME, "member", "removed"), file("ann", "owner", "active")};
  const LeaveResult result = leave_by_member_files(context_, TEAM, ME, "Etch");
  EXPECT_TRUE(result.confirmed);
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"w", "w"}));
  EXPECT_EQ(markers_written_, 1);
  EXPECT_FALSE(marker_);
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
  EXPECT_FALSE(member(TEAM, ME)[2].is_null());
}

TEST_F(MemberFileLeave, NothingChangesWhenTheFirstSyncsDoNotReachTheTeam) {
  struct Case {
    std::vector<std::optional<syncfmt::SyncRunReport>> runs;
    std::string text;
  };
  // Every case fails before the marker is written: the first sync fails, both queued runs ask for
  // a pull, or the sync does not push.
  const std::vector<Case> cases = {
      {{std::nullopt}, "Nothing changed: Orvu could not sync Etch first (offline)."},
      {{run(true, true), run(true, true)},
       "Nothing changed: Etch changed again while Orvu synced it. Leave again in a moment."},
      {{run(false)},
       "Nothing changed: this computer's latest changes to Etch did not reach the team. Leave "
       "once they have (the sync card says when)."},
  };
  // runs_ is replaced for each case but markers_written_ is never reset, so it must stay zero
  // through all of them.
  for (const Case& c : cases) {
    runs_ = c.runs;
    EXPECT_EQ(leave_error(), c.text);
    EXPECT_EQ(markers_written_, 0);
    EXPECT_EQ(member(TEAM, ME)[1], "active");
  }
}

TEST_F(MemberFileLeave, ARepositoryThatStillListsThePersonPutsThemBack) {
  runs_ = {run(true), run(true)};
  // The repository still lists the person as an active owner, so the leave is undone: role owner,
  // status active, left_at cleared and the marker cleared.
  files_ = {file(ME, "owner", "active")};
  EXPECT_EQ(leave_error(),
            "The leave did not reach Etch, so you are still in it (the team's repository does "
            "not hold it). Try again when this computer can reach the team's repository.");
  const auto row = member(TEAM, ME);
  EXPECT_EQ(row[0], "owner");
  EXPECT_EQ(row[1], "active");
  EXPECT_TRUE(row[2].is_null());
  EXPECT_FALSE(marker_);
}

TEST_F(MemberFileLeave, AnUnreadableRepositoryLeavesTheLeavePending) {
  runs_ = {run(true), run(true)};
  // An unreadable repository leaves the leave pending: the row stays removed, the marker stays
  // set, and the warning says the check will be repeated.
  files_.reset();
  const LeaveResult result = leave_by_member_files(context_, TEAM, ME, "Etch");
  EXPECT_FALSE(result.confirmed);
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{
                "Your leave was sent, but Orvu could not confirm that Etch's repository has it "
                "(fetch failed). Orvu checks again when it can reach the repository, then "
                "finishes the leave or puts you back in Etch."});
  EXPECT_TRUE(marker_);
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
}

TEST_F(MemberFileLeave, AHostListedSpaceLeavesHereAndSaysWhereElseToLeave) {
  // Only the person remains, as owner; the host-listed leave still completes with a single sync,
  // no marker, and a warning to leave on the host too.
  sql_run("DELETE FROM space_members WHERE user_id = 'ann'");
  sql_run("UPDATE space_members SET role = 'owner'");
  runs_ = {run(true)};
  // The only member is refused by the member-file leave, not by the host-listed one.
  const LeaveResult result = leave_by_host_list(context_, TEAM, ME, "Etch", "github.com");
  EXPECT_TRUE(result.confirmed);
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"w",
                                      "You are still in the project on github.com. To leave "
                                      "Etch for good, ask your administrator to remove you "
                                      "there."}));
  EXPECT_EQ(markers_written_, 0);
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
}

TEST_F(MemberFileLeave, TwoOwnersLeavingAtOnceKeepOne) {
  // Both are owners and the files show both removed, so the leave is refused and the person stays
  // an active owner.
  sql_run("UPDATE space_members SET role = 'owner'");
  runs_ = {run(true), run(true)};
  files_ = {file(ME, "owner", "removed"), file("ann", "owner", "removed")};
  EXPECT_EQ(leave_error(),
            "Another owner of Etch left at the same moment, so you stay in it, as its owner. "
            "Make someone else an owner, then leave.");
  EXPECT_EQ(member(TEAM, ME)[1], "active");
  EXPECT_EQ(member(TEAM, ME)[0], "owner");
}

}  // namespace
}  // namespace orvu::teams::test
