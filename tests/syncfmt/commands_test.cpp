// The sync card's commands and the signed-in context, through the dispatcher as the page calls
// them.
#include <gtest/gtest.h>

#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/record_files.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Clears the signed-in context after each test, because git_sync_set_context sets it for the whole
// process.
class Commands : public ::testing::Test {
 protected:
  void TearDown() override { core::set_registry_context(std::nullopt); }
  test::TempAppData app_;
};

TEST_F(Commands, MachineIdentityAndItsName) {
  // The first call creates the identity file; later calls return the same identity.
  const json first = test::call_ok("sync_machine");
  EXPECT_TRUE(fs::exists(app_.app_dir() / "sync/machine.json"));
  EXPECT_EQ(test::call_ok("sync_machine"), first);
  const json renamed =
      test::call_ok("sync_set_machine_name", {{"args", {{"name", "  Lab PC \n"}}}});
  EXPECT_EQ(renamed.at("name"), "Lab PC");
  EXPECT_EQ(renamed.at("id"), first.at("id"));
  EXPECT_EQ(renamed.at("created_at"), first.at("created_at"));
  EXPECT_EQ(core::machine_identity(app_.app_dir()).name, "Lab PC");

  std::string cjk;
  for (int i = 0; i < 60; ++i) cjk += "\xE6\xBC\xA2";  // 60 characters, 180 bytes
  // A name at the limit is accepted, so the limit counts characters rather than bytes.
  EXPECT_EQ(test::call_ok("sync_set_machine_name", {{"args", {{"name", cjk}}}}).at("name"), cjk);
  // A blank name and a name one character over the limit both fail, and the stored name stays the
  // previous one.
  for (const std::string& bad : {std::string("   "), cjk + "x"}) {
    EXPECT_EQ(test::call_error("sync_set_machine_name", {{"args", {{"name", bad}}}}),
              "Machine name must be 1 to 60 characters");
  }
  EXPECT_EQ(core::machine_identity(app_.app_dir()).name, cjk);
}

TEST_F(Commands, HistoryLimitsAndSpaces) {
  // Without a context set first, sync_history refuses whatever org_id is passed.
  EXPECT_EQ(test::call_error("sync_history", {{"args", {{"org_id", "user-1"}}}}),
            "No one is signed in");
  test::call_ok("git_sync_set_context", {{"args", {{"org_id", "user-1"}}}});
  EXPECT_EQ(test::call_ok("sync_history", {{"args", {{"org_id", "user-1"}}}}), json::array());
  // Twelve rows with rising created_at. The last has a report that is not JSON, and the
  // odd-numbered rows have no space.
  for (int i = 0; i < 12; ++i)
    test::sql_run(
        "INSERT INTO sync_log (id, kind, path, report_json, created_at, space_id) VALUES (?1, "
        "'sync', NULL, ?2, ?3, ?4)",
        {"r" + std::to_string(i), i == 11 ? "not json" : "{\"ok\":true}",
         "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z",
         i % 2 ? json(nullptr) : json("user-1")});
  // A row of another space, which user-1's history never lists.
  test::sql_run(
      "INSERT INTO sync_log (id, kind, report_json, space_id) VALUES ('t', 'sync', "
      "'{}', 'team')");
  auto history = [](json limit) {
    json args = {{"org_id", "user-1"}};
    if (!limit.is_null()) args["limit"] = limit;
    return test::call_ok("sync_history", {{"args", args}});
  };
  // With no limit, ten rows come back.
  const json ten = history(nullptr);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0].at("id"), "r11");  // newest first; rows of no space belong to the personal one
  // The unparsable report comes back as null instead of failing the call.
  EXPECT_EQ(ten[0].at("report"), nullptr);
  EXPECT_EQ(ten[0].at("path"), nullptr);
  EXPECT_EQ(ten[1].at("report"), json({{"ok", true}}));
  // A limit of 0 still returns one row, and a large limit returns all twelve personal rows but not
  // the team row.
  EXPECT_EQ(history(0).size(), 1u);
  EXPECT_EQ(history(500).size(), 12u);
  // A negative limit is rejected as invalid.
  EXPECT_NE(test::call_error("sync_history", {{"args", {{"org_id", "user-1"}, {"limit", -1}}}})
                .find("invalid"),
            std::string::npos);
}

TEST_F(Commands, SetContextDrivesTheSpaceGuard) {
  test::call_ok("git_sync_set_context", {{"args", {{"org_id", "user-1"}}}});
  EXPECT_EQ(core::registry_context(), "user-1");
  // A blank org_id clears the context, a missing or null one clears it too, and any other value is
  // stored untrimmed.
  test::call_ok("git_sync_set_context", {{"args", {{"org_id", " \t"}}}});
  EXPECT_EQ(core::registry_context(), std::nullopt);
  test::call_ok("git_sync_set_context", {{"args", {{"org_id", " user-1"}}}});
  EXPECT_EQ(core::registry_context(), " user-1");  // kept exactly as given
  test::call_ok("git_sync_set_context", {{"args", json::object()}});
  EXPECT_EQ(core::registry_context(), std::nullopt);
  test::call_ok("git_sync_set_context", {{"args", {{"org_id", nullptr}}}});
  EXPECT_EQ(core::registry_context(), std::nullopt);
}

TEST_F(Commands, FindDocumentByHash) {
  fixture::make_space(app_.app_dir());
  // Gives the local document d1 the hash that the searches look for.
  test::sql_run("UPDATE kb_documents SET file_hash = 'abc' WHERE id = 'd1'");
  // Another machine's records in the personal space's repository folder.
  const fs::path repo = app_.app_dir() / "sync" / "repo";
  // Builds the text of a kb_documents record file for the given id and machine, with row as its
  // fields.
  auto doc = [](const char* id, const char* machine, json row) {
    return write_record_file({"kb_documents", id, std::nullopt, machine, std::move(row)});
  };
  fixture::put(repo / "records/kb_documents/r1.json",
               doc("r1", "m-other", {{"file_hash", "abc"}, {"original_name", "Other.pdf"}}));
  fixture::put(repo / "records/kb_documents/r2.json",
               doc("r2", "m-nameless", {{"file_hash", "abc"}}));
  // An upper-case hash, matched only by the upper-case search below.
  fixture::put(repo / "records/kb_documents/r3.json", doc("r3", "m-other", {{"file_hash", "ABC"}}));
  // A record of this machine itself, which the remote list leaves out.
  fixture::put(
      repo / "records/kb_documents/r4.json",
      doc("r4", core::machine_identity(app_.app_dir()).id.c_str(), {{"file_hash", "abc"}}));
  // A record file that cannot be read and a machine file with no name, which yield no match and a
  // null machine name.
  fixture::put(repo / "records/kb_documents/broken.json", "{");
  fixture::put(repo / "machines/m-other.json", R"({"id":"m-other","name":"Fab PC"})");
  fixture::put(repo / "machines/bad.json", R"({"id":"m-nameless"})");

  // The hash is trimmed before matching; the local match reports an empty machine_id and a null
  // machine_name.
  const json found = test::call_ok("sync_find_document_by_hash", {{"args", {{"hash", " abc\n"}}}});
  EXPECT_EQ(found.at("local"), json({{"document_id", "d1"},
                                     {"original_name", "Manual.pdf"},
                                     {"machine_id", ""},
                                     {"machine_name", nullptr}}));
  // r2 has no original_name, so it comes back empty; r3 with its upper-case hash and r4 of this
  // machine are not listed.
  EXPECT_EQ(found.at("remote"), json::parse(R"([
    {"document_id":"r1","original_name":"Other.pdf","machine_id":"m-other","machine_name":"Fab PC"},
    {"document_id":"r2","original_name":"","machine_id":"m-nameless","machine_name":null}])"));

  const json upper = test::call_ok("sync_find_document_by_hash", {{"args", {{"hash", "ABC"}}}});
  EXPECT_EQ(upper.at("local"), nullptr);
  EXPECT_EQ(upper.at("remote").size(), 1u);
  // A space that is not the user's: no remote scan, and local only within that space.
  const json other = test::call_ok("sync_find_document_by_hash",
                                   {{"args", {{"hash", "abc"}, {"org_id", "org-1"}}}});
  // For org-1, d1 is outside that space and the repository is not scanned.
  EXPECT_EQ(other, json::parse(R"({"local":null,"remote":[]})"));
  const json mine = test::call_ok("sync_find_document_by_hash",
                                  {{"args", {{"hash", "abc"}, {"org_id", "user-1"}}}});
  // Naming the user's own space explicitly gives the same two remote matches as passing no org_id.
  EXPECT_EQ(mine.at("remote").size(), 2u);
  // A blank hash is refused after trimming; a missing one fails while the arguments are read.
  EXPECT_EQ(test::call_error("sync_find_document_by_hash", {{"args", {{"hash", "  "}}}}),
            "hash is required");
  EXPECT_NE(test::call_error("sync_find_document_by_hash", {{"args", json::object()}})
                .find("missing field `hash`"),
            std::string::npos);
}

}  // namespace
}  // namespace orvu::syncfmt
