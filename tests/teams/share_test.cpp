// Sharing a machine family into a team space: the preview changes nothing and announces exactly
// what the share then moves; families, names and refusals as the person reads them.
#include <gtest/gtest.h>

#include "core/sync_lock.hpp"
#include "team_fixture.hpp"
#include "teams/share.hpp"

namespace orvu::teams::test {
namespace {

using nlohmann::json;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;

// Builds a personal Etcher family with alias ETX-1, its children chamber and pump (pump has no
// display name), and an unrelated machine called lone. Chamber owns one subsystem slot and one
// document.
class Share : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
    add_member(TEAM, ME, "member");
    machine("etcher", "Etcher", std::nullopt, R"(["ETX-1"])");
    machine("chamber", "Chamber A", "etcher");
    // With an empty display name, the preview lists this machine by its key, "pump".
    machine("pump", "", "etcher");
    machine("lone", "Lone");
    sql_run(
        "INSERT INTO spine_slots (id, org_id, equipment_key, title, kind, origin) VALUES "
        "('slot', 'me', 'chamber', 'RF', 'subsystem', 'user')");
    sql_run(
        "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
        "file_size, uploaded_by, equipment_key) VALUES ('doc', 'me', 'f', 'f', 'a', '/x', 1, "
        "'me', 'chamber')");
    // The nodes counted are n-doc (from the document), n-stmt (a statement naming the alias in
    // lowercase) and n-filed (on the slot), which gives nodes 3 and statements 1; n-elsewhere
    // stays in Personal.
    node("n-doc", "fact", "doc", std::nullopt, "{}");
    node("n-stmt", "expert_statement", std::nullopt, std::nullopt, R"({"equipment_key": "etx-1"})");
    node("n-elsewhere", "fact", std::nullopt, std::nullopt, "{}");
    node("n-filed", "fact", std::nullopt, "slot", "{}");
    // node() inserts without org_id, so every node is put in the personal space here.
    sql_run("UPDATE kb_nodes SET org_id = 'me'");
    // n-filed hangs on the slot, so it moves; n-elsewhere stays and its link is cut.
    sql_run(
        "INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES ('l1', "
        "'n-doc', 'n-elsewhere', 'related')");
    // The case header names the family by its display name "Etcher" rather than its key, and the
    // preview still counts it (cases 1).
    sql_run(
        "INSERT INTO investigations (id, org_id, title, created_by, header) VALUES ('case', 'me', "
        "'c', 'me', '{\"equipment_key\": \"Etcher\"}')");
  }
  // The id and the key are bound to the same value; a missing parent binds SQL NULL through an
  // empty json.
  static void machine(const std::string& key, const std::string& name,
                      std::optional<std::string> parent = std::nullopt,
                      const std::string& aliases = "[]") {
    sql_run(
        "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, aliases, "
        "parent_key) VALUES (?1, 'me', ?1, ?2, ?3, ?4)",
        {key, name, aliases, parent ? json(*parent) : json()});
  }
  static void node(const std::string& id, const std::string& type, std::optional<std::string> doc,
                   std::optional<std::string> slot, const std::string& metadata) {
    sql_run(
        "INSERT INTO kb_nodes (id, node_type, title, content, document_id, spine_slot_id, "
        "metadata) VALUES (?1, ?2, 't', 'c', ?3, ?4, ?5)",
        {id, type, doc ? json(*doc) : json(), slot ? json(*slot) : json(), metadata});
  }
  // Passing std::nullopt leaves to_space out of the arguments altogether.
  static json preview(const std::string& key, std::optional<std::string> to = TEAM) {
    json args = {{"equipment_key", key}};
    if (to) args["to_space"] = *to;
    return call_ok("space_share_preview", {{"args", args}});
  }
  static json share(const std::string& key) {
    return call_ok("space_share_machine", {{"args", {{"to_space", TEAM}, {"equipment_key", key}}}});
  }
  // Returns one row with four columns: registry id:org pairs, node id:org:slot triples, the link
  // count and the move count. Equal snapshots show that no row changed.
  static json snapshot() {
    return sql_rows(
        "SELECT (SELECT group_concat(id || ':' || org_id) FROM equipment_registry), (SELECT "
        "group_concat(id || ':' || coalesce(org_id, '') || ':' || coalesce(spine_slot_id, '')) "
        "FROM kb_nodes), (SELECT count(*) FROM kb_links), (SELECT count(*) FROM sync_moves)");
  }
};

TEST_F(Share, PreviewChangesNothingAndEqualsWhatTheShareMoves) {
  const json before = snapshot();
  const json announced = preview("chamber");
  EXPECT_EQ(snapshot(), before);
  // Previewing chamber covers its whole family, so family_itself is false; the single link from
  // n-doc to n-elsewhere is the one counted as removed.
  EXPECT_EQ(announced, json({{"documents", 1},
                             {"nodes", 3},
                             {"statements", 1},
                             {"cases", 1},
                             {"subsystems", 1},
                             {"links_removed", 1},
                             {"left_unfiled", 0},
                             {"machines", {"Etcher", "pump", "Chamber A"}},
                             {"family", "Etcher"},
                             {"family_itself", false},
                             {"refusal", nullptr}}));

  // The share must return exactly the preview's answer.
  EXPECT_EQ(share("chamber"), announced);
  auto moved = [](const std::string& table) {
    return sql_rows("SELECT count(*) FROM sync_moves WHERE table_name = ?1 AND to_space = ?2",
                    {table, TEAM})[0][0]
        .get<int>();
  };
  EXPECT_EQ(moved("kb_documents"), announced["documents"]);
  EXPECT_EQ(moved("kb_nodes"), announced["nodes"]);
  EXPECT_EQ(moved("investigations"), announced["cases"]);
  EXPECT_EQ(moved("spine_slots"), announced["subsystems"]);
  // Each of the three family members is recorded as one machine move and one registry move.
  EXPECT_EQ(moved("machine"), 3);
  EXPECT_EQ(moved("equipment_registry"), 3);
  EXPECT_EQ(sql_rows("SELECT count(*) FROM kb_links")[0][0], 0);
  EXPECT_EQ(sql_rows("SELECT org_id FROM kb_nodes WHERE id = 'n-elsewhere'")[0][0], "me");
  EXPECT_EQ(sql_rows("SELECT org_id FROM kb_nodes WHERE id = 'n-stmt'")[0][0], TEAM);
  EXPECT_EQ(sql_rows("SELECT org_id FROM equipment_registry WHERE id = 'lone'")[0][0], "me");
  // The move records the team's name and ME's role at the moment of sharing.
  EXPECT_EQ(sql_rows("SELECT space_name, role FROM sync_moves WHERE table_name = 'machine' AND "
                     "record_id = 'etcher'")[0],
            json({"Etch", "member"}));
  // The family is in the team now: a second share is refused.
  EXPECT_EQ(call_error("space_share_machine",
                       {{"args", {{"to_space", TEAM}, {"equipment_key", "chamber"}}}}),
            "This machine is not in your personal space.");
}

TEST_F(Share, RefusalsAnswerInThePreviewAndFailTheShare) {
  // TEAM already holds the key 'chamber' under the name Kammer, so sharing any member of the
  // family, here pump, is refused and the preview counts nothing to move.
  sql_run(
      "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) VALUES ('tc', ?1, "
      "'chamber', 'Kammer')",
      {TEAM});
  const json refused = preview("pump");
  EXPECT_EQ(refused["refusal"],
            "The team already has Chamber A (there: Kammer), one of the machines of the Etcher "
            "family, which move together. Joining two machines into one is not possible yet, so "
            "they stay in Personal and the team's copy stays as it is.");
  EXPECT_EQ(refused["nodes"], 0);
  EXPECT_EQ(refused["machines"], json({"Etcher", "pump", "Chamber A"}));
  EXPECT_EQ(call_error("space_share_machine",
                       {{"args", {{"to_space", TEAM}, {"equipment_key", "pump"}}}}),
            refused["refusal"]);

  // Without a team, the team copy is not looked at, but a running extraction is.
  sql_run("INSERT INTO kb_extraction_jobs (id, document_id, status) VALUES ('j', 'doc', 'queued')");
  EXPECT_EQ(preview("pump", std::nullopt)["refusal"],
            "A document of the Etcher family is still being read. Share the family once the "
            "reading is done.");
  // lone has no parent and no children, so it has no family phrase and no refusal.
  EXPECT_EQ(preview("lone")["refusal"], nullptr);
  EXPECT_EQ(preview("lone")["family"], nullptr);
  // 'me' is the personal space, not a team space.
  EXPECT_EQ(preview("lone", "me")["refusal"], "Choose a team space to share it with.");
  // The display name "Lone" does not find the machine whose key is lone.
  EXPECT_EQ(call_error("space_share_preview", {{"args", {{"equipment_key", "Lone"}}}}),
            "This machine is not in your personal space.");
  EXPECT_EQ(call_error("space_share_preview", {{"args", json::object()}}),
            "invalid args `args` for command `space_share_preview`: missing field "
            "`equipment_key`");

  // While this lock is held, the share fails and writes no move.
  const auto lock = core::sync_try_lock();
  EXPECT_EQ(call_error("space_share_machine",
                       {{"args", {{"to_space", TEAM}, {"equipment_key", "lone"}}}}),
            "A sync is running. Share again in a moment.");
  EXPECT_TRUE(sql_rows("SELECT 1 FROM sync_moves").empty());
}

// Prefixes "the" and adds " family" only when the name does not already end in "Family".
TEST(FamilyPhrase, EndsWithFamilyOnce) {
  EXPECT_EQ(family_phrase("Etcher Family"), "the Etcher Family");
  EXPECT_EQ(family_phrase("Etcher"), "the Etcher family");
}

TEST_F(Share, LoopsInParentKeysEndTheWalk) {
  // etcher and chamber now name each other as parent; the walk stops at the loop and still finds
  // the three machines without a refusal.
  sql_run("UPDATE equipment_registry SET parent_key = 'chamber' WHERE id = 'etcher'");
  const json answer = preview("pump");
  EXPECT_EQ(answer["machines"].size(), 3u) << answer.dump();
  EXPECT_EQ(answer["refusal"], nullptr);
}

}  // namespace
}  // namespace orvu::teams::test
