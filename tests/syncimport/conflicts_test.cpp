// sync_conflicts and sync_resolve_conflict through the dispatcher.
#include <gtest/gtest.h>

#include "core/sync_lock.hpp"
#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

// Fixture that sets the registry context to the personal space for every test, so the dispatched
// commands run as a signed-in user; the destructor clears the context so no later test inherits
// it.
class Conflicts : public ImportTest {
 protected:
  // The personal space id "org-1" also serves as the user id here: the team test below adds a
  // space_members row with user_id PERSONAL.
  Conflicts() { core::set_registry_context(std::string(PERSONAL)); }
  ~Conflicts() override { core::set_registry_context(std::nullopt); }

  // Inserts one sync_conflicts row directly. A side given as a JSON string is stored as that text,
  // so unparsable text such as "not json" can be planted; any other value is stored as its dump. A
  // null fields list stores SQL NULL for a whole-record conflict, while an array names the fields
  // of a field-level one. remote_machine is always 'Lab PC'. The bindings follow the column order,
  // so created goes to ?7 and space to ?8.
  void conflict(const std::string& id, const std::string& table, const std::string& record,
                const std::string& kept, const json& local, const json& remote,
                const json& space = PERSONAL, const std::string& created = T10,
                const json& fields = nullptr) {
    sql("INSERT INTO sync_conflicts (id, table_name, record_id, kept, local_json, remote_json, "
        "remote_machine, created_at, space_id, fields_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "'Lab PC', ?7, ?8, ?9)",
        {id, table, record, kept, local.is_string() ? local : json(local.dump()),
         remote.is_string() ? remote : json(remote.dump()), created, space,
         fields.is_null() ? json(nullptr) : json(fields.dump())});
  }
  // call_ok checks that the command succeeded and returns its JSON result; the list is scoped by
  // org_id.
  json list(const std::string& space = PERSONAL) {
    return orvu::test::call_ok("sync_conflicts", {{"args", {{"org_id", space}}}});
  }
  std::string resolve_error(const std::string& id, const std::string& action) {
    return orvu::test::call_error("sync_resolve_conflict",
                                  {{"args", {{"id", id}, {"action", action}}}});
  }
  // A successful resolution returns a JSON null, which is checked here.
  void resolve(const std::string& id, const std::string& action) {
    EXPECT_TRUE(
        orvu::test::call_ok("sync_resolve_conflict", {{"args", {{"id", id}, {"action", action}}}})
            .is_null());
  }
  // Null while the conflict is open; set once it is decided.
  json resolved_at(const std::string& id) {
    return value("SELECT resolved_at FROM sync_conflicts WHERE id = ?1", {id});
  }
  // A current kb_nodes row dated T11, so that a restore can be seen to replace its fields and
  // stamp a newer updated_at.
  void local_node(const std::string& id, const std::string& title, const std::string& content) {
    sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES (?1, "
        "?2, 'fact', ?3, ?4, ?5)",
        {id, PERSONAL, title, content, T11});
  }
};

// Three open conflicts are listed newest created_at first: c-node (T12), c-old (T11), c-nots
// (T10). c-done is left out because its resolved_at is set. c-old has a null space yet still
// appears in the personal list.
TEST_F(Conflicts, ListsTheNewestOpenOnesWithBothSides) {
  conflict("c-node", "kb_nodes", "n1", "remote", node_row("n1", std::nullopt, T10),
           {{"id", "n1"}, {"title", "Theirs"}, {"updated_at", T11}}, PERSONAL, T12);
  conflict("c-old", "kb_nodes", "n2", "local", json("not json"), json("[1,2]"), nullptr, T11);
  conflict("c-nots", "investigation_links", "k1|n1", "local", {{"created_at", T10}},
           {{"created_at", T10}}, PERSONAL, T10);
  conflict("c-done", "kb_nodes", "n3", "local", json::object(), json::object());
  sql("UPDATE sync_conflicts SET resolved_at = ?1 WHERE id = 'c-done'", {T12});
  const json rows = list();
  ASSERT_EQ(rows.size(), 3u);
  // Titles come from each side's title field and timestamps from its updated_at: the local
  // node_row is dated T10 and the remote side T11.
  EXPECT_EQ(rows[0], json::parse(R"({"id":"c-node","table_name":"kb_nodes","record_id":"n1",
              "kept":"remote","remote_machine":"Lab PC","created_at":"2026-03-01T12:00:00.000Z",
              "local_title":"Node n1","remote_title":"Theirs",
              "local_ts":"2026-03-01T10:00:00.000Z","remote_ts":"2026-03-01T11:00:00.000Z"})"));
  EXPECT_EQ(rows[1]["id"], "c-old");  // a row of before team spaces belongs to the personal one
  // A side with no readable title, here unparsable text and a bare array, is shown as "record".
  EXPECT_EQ(rows[1]["local_title"], "record");
  EXPECT_EQ(rows[1]["remote_title"], "record");
  EXPECT_TRUE(rows[1]["local_ts"].is_null());
  EXPECT_TRUE(rows[2]["local_ts"].is_null());  // a table without a timestamp column
  EXPECT_TRUE(rows[2]["remote_ts"].is_null());

  // A team space and the signed-in user's owner membership in it; its list holds only c-team, and
  // none of the personal conflicts.
  make_team();
  sql("INSERT INTO space_members (space_id, user_id, role) VALUES (?1, ?2, 'owner')",
      {TEAM, PERSONAL});
  conflict("c-team", "kb_nodes", "n9", "local", json::object(), json::object(), TEAM);
  const json team = list(TEAM);
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0]["id"], "c-team");
}

// 250 conflicts one second apart: i = 249 gives 10:04:09 (249 / 60 = 4, 249 % 60 = 9). The zero
// padding keeps text order equal to time order. The list is capped at 200, newest first, so it
// runs from c249 down to c50 (250 - 200).
TEST_F(Conflicts, AtMost200NewestFirst) {
  for (int i = 0; i < 250; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2026-03-01T10:%02d:%02d.000Z", i / 60, i % 60);
    conflict("c" + std::to_string(i), "kb_nodes", "n", "local", json::object(), json::object(),
             PERSONAL, created);
  }
  const json rows = list();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows[0]["id"], "c249");
  EXPECT_EQ(rows[199]["id"], "c50");
}

TEST_F(Conflicts, RestoreWritesTheSideNotKept) {
  local_node("n1", "Kept local", "local text");
  json remote = node_row("n1", std::nullopt, T10);
  remote["title"] = "Their title";
  remote["no_such_column"] = "dropped";  // a field the table no longer has
  // Local was kept and is dated T11, while the remote side is dated T10: restore still writes the
  // older remote side, and it gets a fresh updated_at.
  conflict("c1", "kb_nodes", "n1", "local", node_row("n1", std::nullopt, T11), remote);
  resolve("c1", "restore");
  EXPECT_EQ(value("SELECT title FROM kb_nodes WHERE id = 'n1'"), "Their title");
  EXPECT_NE(value("SELECT updated_at FROM kb_nodes WHERE id = 'n1'"), T11);  // newer than both
  EXPECT_FALSE(resolved_at("c1").is_null());

  // The mirror case: remote was kept, so restore writes the local side's title over the current
  // row.
  json local = node_row("n2", std::nullopt, T10);
  local["title"] = "My title";
  local_node("n2", "Taken remote", "x");
  conflict("c2", "kb_nodes", "n2", "remote", local, node_row("n2", std::nullopt, T11));
  resolve("c2", "restore");
  EXPECT_EQ(value("SELECT title FROM kb_nodes WHERE id = 'n2'"), "My title");
}

// fields_json ["title"] limits the restore to the title, so content stays "current text" although
// the remote side holds "their text". The local side is an empty object because, with local kept,
// only the remote side is read.
TEST_F(Conflicts, FieldRestoreTouchesOnlyTheListedFields) {
  local_node("n1", "Current title", "current text");
  json remote = node_row("n1", std::nullopt, T10);
  remote["title"] = "Their title";
  remote["content"] = "their text";
  conflict("c1", "kb_nodes", "n1", "local", json::object(), remote, PERSONAL, T10,
           json::array({"title"}));
  resolve("c1", "restore");
  EXPECT_EQ(rows("SELECT title, content FROM kb_nodes WHERE id = 'n1'", json::array())[0],
            json::parse(R"(["Their title","current text"])"));
}

TEST_F(Conflicts, DeletedRecords) {
  // Whole restore of a record deleted since: it comes back.
  conflict("c1", "kb_nodes", "gone", "local", json::object(), node_row("gone", std::nullopt, T10));
  // A whole restore inserts the remote side as a new row, so its node_row title "Node gone"
  // appears.
  resolve("c1", "restore");
  EXPECT_EQ(value("SELECT title FROM kb_nodes WHERE id = 'gone'"), "Node gone");

  // Field restore of one deleted since: refused, and the conflict is closed.
  conflict("c2", "kb_nodes", "gone2", "local", json::object(), node_row("gone2", std::nullopt, T10),
           PERSONAL, T10, json::array({"title"}));
  EXPECT_EQ(resolve_error("c2", "restore"),
            "Not found: This item was deleted after the conflict; there is nothing to restore.");
  EXPECT_FALSE(resolved_at("c2").is_null());
  EXPECT_TRUE(value("SELECT id FROM kb_nodes WHERE id = 'gone2'").is_null());
}

// keep leaves the table as it is and closes the conflict; keeping an already closed conflict
// succeeds again, while an unknown id is reported as no longer open.
TEST_F(Conflicts, KeepAndRefusals) {
  local_node("n1", "Current", "x");
  conflict("c1", "kb_nodes", "n1", "local", json::object(), node_row("n1", std::nullopt, T10));
  resolve("c1", "keep");
  const json first = resolved_at("c1");
  EXPECT_FALSE(first.is_null());
  resolve("c1", "keep");  // deciding twice succeeds
  EXPECT_EQ(value("SELECT title FROM kb_nodes WHERE id = 'n1'"), "Current");

  // Action names are case-sensitive.
  EXPECT_EQ(resolve_error("c1", "Keep"), "Unknown conflict action");
  EXPECT_EQ(resolve_error("nope", "keep"), "That decision is no longer open.");
  conflict("c-table", "users", "u1", "local", json::object(), json::object());
  // users is not a table a restore may write to.
  EXPECT_EQ(resolve_error("c-table", "restore"), "Unknown table");
  conflict("c-bad", "kb_nodes", "n1", "local", json::object(), json("not json"));
  // rfind at position 0 checks that the error text starts with the JSON error prefix.
  EXPECT_EQ(resolve_error("c-bad", "restore").rfind("JSON error: ", 0), 0u);

  // A conflict in a space the user has no part in is refused. With the context cleared, both
  // commands report that no one is signed in.
  conflict("c-other", "kb_nodes", "n1", "local", json::object(), json::object(), "someone-else");
  EXPECT_EQ(resolve_error("c-other", "keep"), "This space is not one of yours.");
  conflict("c-null", "kb_nodes", "n1", "local", json::object(), json::object(), nullptr);
  core::set_registry_context(std::nullopt);
  EXPECT_EQ(resolve_error("c-null", "keep"), "No one is signed in");
  EXPECT_EQ(orvu::test::call_error("sync_conflicts", {{"args", {{"org_id", PERSONAL}}}}),
            "No one is signed in");
}

}  // namespace
}  // namespace orvu::syncimport::test
