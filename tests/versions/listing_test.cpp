/*
 * Exercises the versions_list and versions_content commands against both places old copies live:
 * local rows in the versions table, planted with SQL, and commits in the sync repository under the
 * app folder. The registry context set in SetUp names the current user, which decides whether the
 * repository is consulted; TearDown resets it so tests stay apart. Lists merge both sources newest
 * first, and content replies carry either the text or an error message as a string.
 */
#include <gtest/gtest.h>

#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "repo_fixture.hpp"
#include "support/app_fixture.hpp"

namespace orvu::versions {
namespace {

using nlohmann::json;

// The current user, whose own space is the one with this org_id.
constexpr const char* ME = "user-1";

class Listing : public ::testing::Test {
 protected:
  void SetUp() override { core::set_registry_context(std::string(ME)); }
  void TearDown() override { core::reset_registry_for_testing(); }

  // Inserts a row as given; SQLite computes size as the byte length of content, since the CAST to
  // BLOB counts bytes, not characters, and JSON nulls become SQL NULL.
  void plant(const std::string& id, const std::string& org, const std::string& kind,
             const json& table, const json& record, const json& path, const std::string& reason,
             const std::string& content, const std::string& taken_at) {
    test::sql_run(
        "INSERT INTO versions (id, org_id, kind, table_name, record_id, path, reason, content, "
        "size, taken_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, length(CAST(?8 AS BLOB)), ?9)",
        {id, org, kind, table, record, path, reason, content, taken_at});
  }
  void plant_file(const std::string& id, const std::string& path, const std::string& reason,
                  const std::string& content, const std::string& taken_at) {
    plant(id, ME, "file", nullptr, nullptr, path, reason, content, taken_at);
  }
  json list(json args) { return test::call_ok("versions_list", {{"args", std::move(args)}}); }
  test::SyncRepo& repo() {
    // Created on first use at app_dir/sync/repo, so tests that never call repo() have no
    // repository there.
    if (!repo_) repo_ = std::make_unique<test::SyncRepo>(app_.app_dir() / "sync" / "repo");
    return *repo_;
  }
  // The machine name that local user edits are labelled with, as in "you, on <name>".
  std::string machine_name() { return core::machine_identity(app_.app_dir()).name; }

  test::TempAppData app_;
  std::unique_ptr<test::SyncRepo> repo_;
};

TEST_F(Listing, LocalAndRepositoryEntriesNewestFirst) {
  // Three local copies of notes/a.md, one for each reason, plus one for another path and one in
  // another space, which must both be left out.
  plant_file("v-user", "notes/a.md", "user", "old", "2025-01-01T09:00:00.000Z");
  plant_file("v-agent", "notes/a.md", "agent", "older!", "2025-01-01T12:00:00.500Z");
  plant_file("v-restore", "notes/a.md", "restore", "x", "2025-01-01T13:00:00.000Z");
  plant_file("v-other-path", "notes/b.md", "user", "b", "2025-01-01T14:00:00.000Z");
  plant("v-other-space", "team-x", "file", nullptr, nullptr, "notes/a.md", "user", "b",
        "2025-01-01T14:00:00.000Z");
  repo().put("workspace/notes/a.md", "synced");
  std::string c1 = repo().commit("2025-01-01T12:00:00Z", "Orvu on lab-pc");
  repo().put("workspace/notes/a.md", "synced again");
  std::string c2 = repo().commit("2025-01-01T15:00:00Z", "Ann");

  // Expected order by time text, descending: 15:00Z, 13:00:00.000Z, 12:00:00Z, 12:00:00.500Z,
  // 09:00. The reason sets who: user gives "you, on" the machine, agent "before Orvu's edit",
  // restore "before a restore"; sync entries take the author label.
  json got = list({{"org_id", ME}, {"kind", "file"}, {"path", "notes/a.md"}});
  const std::string you = "you, on " + machine_name();
  json want = json::array({
      {{"source", "sync"},
       {"id", c2},
       {"time", "2025-01-01T15:00:00Z"},
       {"who", "Ann"},
       {"reason", "sync"},
       {"size", 12}},
      {{"source", "local"},
       {"id", "v-restore"},
       {"time", "2025-01-01T13:00:00.000Z"},
       {"who", "before a restore"},
       {"reason", "restore"},
       {"size", 1}},
      // In the same second the commit's "Z" sorts after the local version's fraction.
      {{"source", "sync"},
       {"id", c1},
       {"time", "2025-01-01T12:00:00Z"},
       {"who", "lab-pc"},
       {"reason", "sync"},
       {"size", 6}},
      {{"source", "local"},
       {"id", "v-agent"},
       {"time", "2025-01-01T12:00:00.500Z"},
       {"who", "before Orvu's edit"},
       {"reason", "agent"},
       {"size", 6}},
      {{"source", "local"},
       {"id", "v-user"},
       {"time", "2025-01-01T09:00:00.000Z"},
       {"who", you},
       {"reason", "user"},
       {"size", 3}},
  });
  EXPECT_EQ(got, want);
  // Key order as written.
  auto reply = test::call("versions_list",
                          {{"args", {{"org_id", ME}, {"kind", "file"}, {"path", "notes/a.md"}}}});
  // Each entry starts with source, so the reply keeps members in the order written rather than
  // sorting the keys.
  EXPECT_EQ(reply.value[0].dump().substr(0, 11), R"({"source":")");

  // Another person's space: its local rows, never the repository.
  core::set_registry_context(std::string("user-2"));
  // Under user-2, space ME yields only its three local rows for notes/a.md; the two commits are
  // left out.
  got = list({{"org_id", ME}, {"kind", "file"}, {"path", "notes/a.md"}});
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) EXPECT_EQ(e["source"], "local");
}

TEST_F(Listing, RecordItemsAndMissingArguments) {
  // The record id holds a space and a bar, and the same id under kb_links must not show up for
  // kb_nodes.
  plant("r1", ME, "record", "kb_nodes", "a b|c", nullptr, "agent", "{}",
        "2025-01-02T00:00:00.000Z");
  plant("r2", ME, "record", "kb_links", "a b|c", nullptr, "agent", "{}",
        "2025-01-03T00:00:00.000Z");
  plant("f-null", ME, "file", nullptr, nullptr, nullptr, "user", "n", "2025-01-01T00:00:00.000Z");
  plant("f-empty", ME, "file", nullptr, nullptr, "", "user", "e", "2025-01-01T00:00:00.000Z");
  // The repository file for record "a b|c" is a_b_c.json, so this commit counts as a version of
  // that record.
  repo().put("records/kb_nodes/a_b_c.json", R"({"row":{"id":"a b|c"}})");
  std::string c = repo().commit("2025-01-04T00:00:00Z");

  json got =
      list({{"org_id", ME}, {"kind", "record"}, {"table", "kb_nodes"}, {"record_id", "a b|c"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], c);  // the safe file name of the record id
  EXPECT_EQ(got[1]["id"], "r1");

  // No path: the rows without one (NULL or empty), later insert first on equal times.
  got = list({{"org_id", ME}, {"kind", "file"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], "f-empty");
  EXPECT_EQ(got[1]["id"], "f-null");
  // kind is matched exactly, so "File" gives an empty array, not an error.
  EXPECT_EQ(list({{"org_id", ME}, {"kind", "File"}}), json::array());
}

TEST_F(Listing, AtMostTwoHundredLocalEntries) {
  // Inserts v1 to v201 with taken_at one second apart; i = 61, for example, gives 00:01:01.
  test::sql_run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
      "INSERT INTO versions (id, org_id, kind, path, reason, content, taken_at) "
      "SELECT 'v' || i, ?1, 'file', 'a.md', 'user', '', printf('2025-01-01T00:%02d:%02d.000Z', "
      "i / 60, i % 60) FROM n",
      {ME});
  json got = list({{"org_id", ME}, {"kind", "file"}, {"path", "a.md"}});
  // Only the 200 newest come back: v201 first, v2 last, v1 dropped.
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got[0]["id"], "v201");
  EXPECT_EQ(got[199]["id"], "v2");
}

TEST_F(Listing, Content) {
  plant_file("v1", "notes/a.md", "user", "local text", "2025-01-01T00:00:00.000Z");
  plant("v2", "team-x", "file", nullptr, nullptr, "notes/a.md", "user", "theirs",
        "2025-01-01T00:00:00.000Z");
  // \xFF is not valid UTF-8; the reply replaces it with U+FFFD, the bytes EF BF BD.
  repo().put("workspace/notes/a.md", std::string("bad \xFF byte"));
  // Record files: n1 holds a row object, n2 no row, n3 is not an object, n4 is not JSON, n5 nests
  // 200 deep.
  repo().put("records/kb_nodes/n1.json", R"({"table":"kb_nodes","row":{"b": 1, "a": [true]}})");
  repo().put("records/kb_nodes/n2.json", R"({"table":"kb_nodes"})");
  repo().put("records/kb_nodes/n3.json", "[1]");
  repo().put("records/kb_nodes/n4.json", "{not json");
  repo().put("records/kb_nodes/n5.json", std::string(200, '[') + std::string(200, ']'));
  std::string c = repo().commit("2025-01-01T00:00:00Z");

  auto content = [&](json args) {
    auto r = test::call("versions_content", {{"args", std::move(args)}});
    return r.value.get<std::string>();
  };
  auto local = [&](const std::string& id, const std::string& org) {
    return content({{"org_id", org}, {"source", "local"}, {"id", id}, {"kind", "anything"}});
  };
  auto synced = [&](const std::string& id, json extra) {
    json a = {{"org_id", ME}, {"source", "sync"}, {"id", id}};
    a.update(extra);
    return content(a);
  };
  auto node = [&](const std::string& record) {
    return synced(c, {{"kind", "record"}, {"table", "kb_nodes"}, {"record_id", record}});
  };
  EXPECT_EQ(local("v1", ME), "local text");
  EXPECT_EQ(local("v2", ME), "Not found: That version is no longer kept");  // another space's
  EXPECT_EQ(local("nope", ME), "Not found: That version is no longer kept");
  EXPECT_EQ(synced(c, {{"kind", "file"}, {"path", "notes/a.md"}}), "bad \xEF\xBF\xBD byte");
  // Only the row is returned, dumped compactly with its keys sorted.
  EXPECT_EQ(node("n1"), R"({"a":[true],"b":1})");
  EXPECT_EQ(node("n2"), "null");
  EXPECT_EQ(node("n3"), "null");
  EXPECT_EQ(node("n4").rfind("JSON error: ", 0), 0u);
  // The nesting exceeds the parser's depth limit, which is reported at column 129.
  EXPECT_EQ(node("n5"), "JSON error: recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(node("n9"), "Not found: That version has no such file");
  // A sync request needs a path for a file, or both table and record_id for a record.
  EXPECT_EQ(synced(c, {{"kind", "file"}}), "Say which file or record");
  EXPECT_EQ(synced(c, {{"kind", "record"}, {"table", "kb_nodes"}}), "Say which file or record");
  // A non-commit id still gives some message rather than an empty string.
  EXPECT_NE(synced("xyz", {{"kind", "file"}, {"path", "notes/a.md"}}), "");
  // The one repository under the app folder serves only the current user's space.
  EXPECT_EQ(content({{"org_id", "team-x"},
                     {"source", "sync"},
                     {"id", c},
                     {"kind", "file"},
                     {"path", "notes/a.md"}}),
            "That version is in another space's repository.");
  // A missing required argument fails the call itself, and the message names the field.
  EXPECT_NE(test::call_error("versions_content", {{"args", {{"org_id", ME}}}})
                .find("missing field `source`"),
            std::string::npos);
}

}  // namespace
}  // namespace orvu::versions
