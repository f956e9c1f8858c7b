// Moving a machine and its sub-machines between spaces, directly on a prepared database.
#include <gtest/gtest.h>

#include <set>

#include "import_fixture.hpp"
#include "syncimport/machine_moves.hpp"

namespace orvu::syncimport::test {
namespace {

using nlohmann::json;

class MachineMoves : public ImportTest {
 protected:
  MachineMoves() { make_team(); }
  // Inserts a registry row whose id is the org and the key joined by a dash. Its display name is
  // the key, and its created and updated times are equal.
  void machine(const std::string& key, const std::optional<std::string>& parent,
               const std::string& created = T10, const std::string& org = PERSONAL,
               const std::string& aliases = "[]", int taught = 0) {
    sql("INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, parent_key, "
        "created_at, updated_at, aliases, taught_version) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?5, ?6, "
        "?7)",
        {org + "-" + key, org, key, parent ? json(*parent) : json(nullptr), created, aliases,
         taught});
  }
  // Each call starts with an empty visited set and returns the number of records moved from the
  // personal space to the target.
  std::uint64_t move(const std::string& key, const std::string& target = TEAM) {
    std::set<std::string> visited;
    return db::run_with_database([&](const db::DbGuard& db) {
      return move_records_between_spaces(db, PERSONAL, target, key, T11, "m1", T12, visited);
    });
  }
};

TEST_F(MachineMoves, SubMachinesFollowUnlessChangedLaterOrAlreadyInTheTeam) {
  machine("a", std::nullopt);
  machine("b", "a");
  machine("c", "b");
  machine("late", "a", T12);  // changed after the move
  machine("held", "a");
  machine("held", std::nullopt, T10, TEAM);
  machine("x", "y");  // a loop of parents ends
  machine("y", "x");
  // Only a, b and c move. late was changed after the move time T11 and stays, as does the personal
  // held, whose key the team already has. x and y are not under a.
  EXPECT_EQ(move("a"), 3u);
  // The machines left behind lose their parent key when their parent moved; x and y keep theirs.
  EXPECT_EQ(rows("SELECT equipment_key, org_id, parent_key FROM equipment_registry WHERE org_id "
                 "= 'org-1' ORDER BY equipment_key"),
            json::parse(R"([["held","org-1",null],["late","org-1",null],["x","org-1","y"],)"
                        R"(["y","org-1","x"]])"));
  EXPECT_EQ(value("SELECT count(*) FROM sync_moves WHERE table_name = 'machine'"), 2);
  // Moving x follows the loop to y once and stops, so both move.
  EXPECT_EQ(move("x"), 2u);
  EXPECT_EQ(move("a", PERSONAL), 0u);  // only into a team
}

TEST_F(MachineMoves, ADuplicateInTheTeamIsMergedIntoIt) {
  // The personal copy has aliases Alpha and Etch A with taught_version 5; the team's copy has Etch
  // A with 2.
  machine("a", std::nullopt, T10, PERSONAL, R"(["Alpha","Etch A"])", 5);
  machine("a", std::nullopt, T10, TEAM, R"(["Etch A"])", 2);
  EXPECT_EQ(move("a"), 0u);  // the moving duplicate is deleted, not moved
  // Only the team row remains. Its aliases keep its own first and add the new one, and its
  // taught_version becomes the higher, 5.
  EXPECT_EQ(rows("SELECT aliases, taught_version FROM equipment_registry"),
            json::parse(R"([["[\"Etch A\",\"Alpha\"]",5]])"));
  // Its deletion leaves a tombstone for the other computers.
  EXPECT_EQ(value("SELECT count(*) FROM sync_tombstones WHERE record_id = 'org-1-a'"), 1);
}

TEST_F(MachineMoves, MatchKeysAndAMachineMadeAfterTheMove) {
  // Keys are lowercased, and aliases that are not strings are skipped. Alias text that is not JSON
  // leaves only the key.
  EXPECT_EQ(machine_match_keys("Etch-01", R"(["ALIAS", 5, "b"])"),
            (std::vector<std::string>{"etch-01", "alias", "b"}));
  EXPECT_EQ(machine_match_keys("K", "not json"), std::vector<std::string>{"k"});
  machine("new", std::nullopt, T12);
  machine("sub", "new");
  // A machine made after the move time does not move, and neither does its sub-machine.
  EXPECT_EQ(move("new"), 0u);
  EXPECT_EQ(value("SELECT count(*) FROM equipment_registry WHERE org_id = ?1", {TEAM}), 0);
}

}  // namespace
}  // namespace orvu::syncimport::test
