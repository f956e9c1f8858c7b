// Two data folders of one person connected to one repository through `orvu --headless`, as the
// sync card drives it: the first uploads, the second holds data too and is asked how to combine.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/git_server.hpp"
#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"

namespace orvu::gitsync {
namespace {

using nlohmann::json;

// TOKEN is the only token the server accepts; every node is written under PERSON.
constexpr const char* PERSON = "person-1";
constexpr const char* TOKEN = "connect-token";

json args(json record) {
  return {{"args", std::move(record)}};
}

// Drives one data folder through its own headless program: it sets the sync context to PERSON and
// adds the personal organization row, ignoring it if the folder already has it.
class Page {
 public:
  explicit Page(const std::filesystem::path& home) : page_(home.string()) {
    ok("git_sync_set_context", args({{"org_id", PERSON}}));
    ok("db_execute",
       args({{"sql",
              "INSERT OR IGNORE INTO organizations (id, name, slug, kind) VALUES (?1, 'Me', ?1, "
              "'personal')"},
             {"params", {PERSON}},
             {"method", "run"}}));
  }
  // The reply must hold "ok"; commands whose name starts with "git_sync_" return their result as a
  // JSON string, which is parsed, while others such as db_execute come back as they are.
  json ok(const std::string& command, const json& arguments) {
    const json reply = page_.call(command, arguments);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    const json value = reply.value("ok", json());
    return value.is_string() && command.rfind("git_sync_", 0) == 0
               ? json::parse(value.get<std::string>())
               : value;
  }
  // No updated_at is given, so the column's default applies.
  void add_node(const std::string& id) {
    ok("db_execute",
       args({{"sql",
              "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source) VALUES (?1, "
              "?2, 'procedure', ?1, 'text', 'manual')"},
             {"params", {id, PERSON}},
             {"method", "run"}}));
  }
  // The rows come back as one-element arrays ordered by id, for example [["n1"]].
  json node_ids() {
    return ok("db_execute", args({{"sql", "SELECT id FROM kb_nodes WHERE org_id = ?1 ORDER BY id"},
                                  {"params", {PERSON}},
                                  {"method", "all"}}))["rows"];
  }
  // The transport, branch, author and host fields are left empty; the token key is sent only when
  // one is given, so nullptr makes the program use a token it already holds.
  json connect(const std::string& remote, const char* token) {
    json config = {{"remote", remote},
                   {"transport", ""},
                   {"branch", ""},
                   {"username", ""},
                   {"author_name", ""},
                   {"author_email", ""},
                   {"include", {{"documents", true}, {"chats", true}, {"attachments", true}}},
                   {"connected_at", ""},
                   {"host_kind", ""}};
    json record = {{"org_id", PERSON}, {"config", config}};
    if (token) record["token"] = token;
    return ok("git_sync_connect", args(record));
  }

 private:
  orvu::test::HeadlessPage page_;
};

TEST(HeadlessConnect, TwoDataFoldersOfOnePersonJoinOneRepository) {
  orvu::test::GitServer server(TOKEN);
  const std::string remote = server.create_repo("me/space");
  const std::string ca = orvu::test::GitServer::ca_file().string();
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", ca);
  orvu::test::TempDir root;

  Page a(root.path() / "a");
  a.add_node("n1");
  const json first = a.connect(remote, TOKEN);
  // The repository is newly created and empty, so the first folder uploads without being asked how
  // to combine.
  EXPECT_FALSE(first.value("needs_choice", true)) << first.dump();
  EXPECT_TRUE(first["report"].value("pushed", false)) << first.dump();

  // The second folder finds the token the first one stored.
  Page b(root.path() / "b");
  b.add_node("n2");
  // B has its own node and the remote already holds A's one node, so B is asked to choose.
  const json asked = b.connect(remote, nullptr);
  ASSERT_TRUE(asked.value("needs_choice", false)) << asked.dump();
  EXPECT_EQ(asked["remote"]["nodes"], 1);
  // The "add" mode keeps B's node and adds the remote's, leaving both n1 and n2.
  const json joined = b.ok("git_sync_join", args({{"org_id", PERSON}, {"mode", "add"}}));
  EXPECT_TRUE(joined["report"].value("pushed", false)) << joined.dump();
  EXPECT_EQ(b.node_ids(), json::parse(R"([["n1"],["n2"]])"));

  // A picks up n2 on its next sync; the status then counts both folders as machines and reports a
  // stored token.
  a.ok("git_sync_now", args({{"org_id", PERSON}}));
  EXPECT_EQ(a.node_ids(), json::parse(R"([["n1"],["n2"]])"));
  const json status = a.ok("git_sync_status", args({{"org_id", PERSON}}));
  EXPECT_EQ(status["machines"].size(), 2u) << status.dump();
  EXPECT_EQ(status["last"]["kind"], "sync");
  EXPECT_TRUE(status["has_token"].get<bool>());
}

}  // namespace
}  // namespace orvu::gitsync
