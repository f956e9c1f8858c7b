// Former team spaces through the dispatcher: which are listed, and when their data may come off.
#include <gtest/gtest.h>

#include <fstream>

#include "core/spaces.hpp"
#include "core/time_text.hpp"
#include "team_fixture.hpp"

namespace orvu::teams::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;

// A third team id, so one test can hold three left spaces at once; SetUp names it Anneal.
constexpr const char* THIRD = "3c2b1a09-8f7e-4d6c-9b5a-493827160504";

// Each test starts with three teams known by name and no membership. Tests then build the
// membership, trash and marker state they need. The names matter because the refusal messages
// quote them.
class Former : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
    add_team(OTHER_TEAM, "Litho");
    add_team(THIRD, "Anneal");
  }
  // Writes a "leaving" file into the space's sync directory, with the leave time on the first line
  // and the account on the second. This is how a test makes a leave that is not settled yet. The
  // directory is created first because std::ofstream does not create parent directories.
  void write_marker(const std::string& space, const std::string& at, const std::string& who) {
    const fs::path dir = core::space_sync_dir(app_.app_dir(), space, true).dir;
    fs::create_directories(dir);
    std::ofstream(dir / "leaving") << at << "\n" << who << "\n";
  }
  // Formats now minus the given days at 86,400,000 ms per day. The product is taken in int64
  // because days * 86'400'000 overflows a 32-bit int from 25 days on (25 × 86.4M ≈ 2.16e9). The
  // optional result is dereferenced directly.
  static std::string days_ago(int days) {
    return *core::format_time_ms(core::now_ms() - std::int64_t(days) * 86'400'000);
  }
  static json listed() { return call_ok("space_former"); }
  // Keeps the dispatcher's order, which PendingLeavesAndOtherAccountsKeepTheData compares exactly.
  static std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const json& space : listed()) ids.push_back(space["space_id"]);
    return ids;
  }
  // Passes the space as "org_id". remove expects success and returns the value. remove_error
  // expects a failure and returns its message text.
  static json remove(const std::string& space) {
    return call_ok("space_remove_data", {{"args", {{"org_id", space}}}});
  }
  static std::string remove_error(const std::string& space) {
    return call_error("space_remove_data", {{"args", {{"org_id", space}}}});
  }
};

// TEAM has a settled leave and one trashed record left, so it is listed. OTHER_TEAM was removed by
// the host with nothing left behind, so it is not listed, giving exactly one entry.
TEST_F(Former, ListsSpacesWithSomethingLeftAndRemovesThem) {
  add_member(TEAM, ME, "member", "removed");
  // A left_at on the membership row is what makes the leave settled. The listing echoes this exact
  // time, with left true and unconfirmed false.
  sql_run("UPDATE space_members SET left_at = '2026-03-01T00:00:00.000Z' WHERE space_id = ?1",
          {TEAM});
  // Its only trace is a trashed record.
  sql_run(
      "INSERT INTO deleted_records (table_name, record_id, org_id, row_json) VALUES ('kb_nodes', "
      "'n1', ?1, '{}')",
      {TEAM});
  // Removed by the host, nothing left.
  add_member(OTHER_TEAM, ME, "member", "removed");

  const json spaces = listed();
  ASSERT_EQ(spaces.size(), 1u) << spaces.dump();
  EXPECT_EQ(spaces[0], json({{"space_id", TEAM},
                             {"name", "Etch"},
                             {"left", true},
                             {"left_at", "2026-03-01T00:00:00.000Z"},
                             {"unconfirmed", false}}));

  // others_leave is null because no marker of another account exists. Removal also deletes TEAM's
  // trashed rows, so afterwards nothing is listed.
  EXPECT_EQ(remove(TEAM), json({{"others_leave", nullptr}}));
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(sql_rows("SELECT 1 FROM deleted_records WHERE org_id = ?1", {TEAM}).empty());
}

// TEAM has a one-day-old marker of ME. OTHER_TEAM still has a second local account as a member.
// THIRD has a four-day-old marker of ME.
TEST_F(Former, PendingLeavesAndOtherAccountsKeepTheData) {
  add_member(TEAM, ME, "member", "removed");
  write_marker(TEAM, days_ago(1), ME);
  add_member(OTHER_TEAM, ME, "member", "removed");
  add_member(OTHER_TEAM, "user-2", "member");  // another account of this computer
  add_member(THIRD, ME, "member", "removed");
  write_marker(THIRD, days_ago(4), ME);

  // TEAM and THIRD differ only in the marker's age, and only THIRD (four days) is listed.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{THIRD, OTHER_TEAM}));
  // THIRD's entry comes from its marker alone, with no left_at. So it is unconfirmed, left is
  // false and left_at is null.
  EXPECT_TRUE(listed()[0]["unconfirmed"].get<bool>());
  EXPECT_FALSE(listed()[0]["left"].get<bool>());
  EXPECT_TRUE(listed()[0]["left_at"].is_null());

  // A recent pending leave blocks removal, and the marker file is kept (checked below).
  EXPECT_EQ(remove_error(TEAM),
            "A leave of Etch is not settled yet: Orvu checks with the team's repository when it "
            "can reach it. Try again later.");
  EXPECT_EQ(remove_error(OTHER_TEAM),
            "Another account on this computer is still in Litho, so its data stays.");
  EXPECT_TRUE(fs::exists(core::space_sync_dir(app_.app_dir(), TEAM, true).dir / "leaving"));
}

// Covers four refusals: a current member, a space never joined, the personal space "me", and an
// unknown id.
TEST_F(Former, RefusesWhatIsNotAFormerSpace) {
  add_member(TEAM, ME, "member");
  EXPECT_EQ(remove_error(TEAM), "You are still in Etch: leave it first, in its members.");
  EXPECT_EQ(remove_error(OTHER_TEAM), "You were never in Litho on this computer.");
  EXPECT_EQ(remove_error("me"), "That is not a team space.");
  EXPECT_EQ(remove_error("9f9f9f9f-0000-4000-8000-000000000000"), "That is not a team space.");
  // With no registry context, removal refuses and the listing is empty rather than an error.
  core::set_registry_context(std::nullopt);
  EXPECT_EQ(remove_error(TEAM), "No one is signed in");
  EXPECT_TRUE(listed().empty());
}

// A five-day-old marker written by another account (user-2) does not block removal. It is returned
// in others_leave with the marker's time, and the whole sync directory is removed.
TEST_F(Former, AnOldLeaveOfAnotherAccountIsReported) {
  add_member(TEAM, ME, "member", "removed");
  const std::string at = days_ago(5);
  write_marker(TEAM, at, "user-2");
  const json outcome = remove(TEAM);
  EXPECT_EQ(
      outcome["others_leave"],
      json({{"space_id", TEAM}, {"person", "user-2"}, {"at", at}, {"shared_computer", true}}));
  EXPECT_FALSE(fs::exists(core::space_sync_dir(app_.app_dir(), TEAM, true).dir));
}

}  // namespace
}  // namespace orvu::teams::test
