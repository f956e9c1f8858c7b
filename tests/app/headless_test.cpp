// End to end: the real program without a window, driven the way the page drives it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "db/setup.hpp"
#include "support/headless_page.hpp"
#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::app {
namespace {

using nlohmann::json;

// Builds one request line in the form the headless program reads: {"id", "cmd", "args"}.
std::string line(const json& id, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

TEST(Headless, FreshDatabaseRollbackAndArgumentErrors) {
  test::TempDir dir;
  std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", dir.path().string()},
                                                        {"ORVU_LOG", "info"}};
  // Every table of the built-in schema text exists.
  json names = json::array();
  // Collects every table name from the schema text. The count query below then checks all of them
  // against sqlite_master.
  std::regex create(R"(CREATE TABLE IF NOT EXISTS (\w+))");
  std::string schema(db::SCHEMA_SQL);
  for (std::sregex_iterator it(schema.begin(), schema.end(), create), end; it != end; ++it)
    names.push_back((*it)[1].str());
  ASSERT_EQ(names.size(), 61u);
  // The name list is inlined as JSON and expanded by json_each, so one query counts how many of
  // the listed tables exist.
  auto tables =
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (SELECT value FROM "
      "json_each('" +
      names.dump() + "'))";
  auto session = test::run_headless(
      {
          line(1, "db_execute",
               {{"args", {{"sql", tables}, {"params", json::array()}, {"method", "get"}}}}),
          line("tx", "db_transaction",
               {{"args",
                 {{"statements",
                   {{{"sql",
                      "INSERT INTO labels (id, org_id, entity_type, name) VALUES ('l-x', 'org-1', "
                      "'issue', 'x')"},
                     {"params", json::array()},
                     {"method", "run"}},
                    {{"sql", "INSERT INTO nope VALUES (1)"},
                     {"params", json::array()},
                     {"method", "run"}}}}}}}),
          line(3, "db_execute",
               {{"args",
                 {{"sql", "SELECT count(*) FROM labels WHERE id = 'l-x'"},
                  {"params", json::array()},
                  {"method", "get"}}}}),
          line(4, "db_execute", json::object()),
          R"({"id":5,"cmd":"db_execute","args":{"args":{"sql":"SELECT 1","sql":"SELECT 2","params":[],"method":"all"}}})",
          line(6, "no_such_command", json::object()),
          "not json",
          R"({"id":8,"cmd":"data_dir"})",
      },
      env);
  ASSERT_FALSE(session.process.timed_out) << session.process.err;
  EXPECT_EQ(session.process.exit_code, 0) << session.process.err;
  // One reply per input line, including the line that is not JSON.
  EXPECT_EQ(session.lines.size(), 8u) << session.process.out;

  EXPECT_EQ(session.reply(1)["ok"]["rows"][0][0], 61);
  EXPECT_TRUE(session.reply("tx")["error"].get<std::string>().starts_with(
      "Database error: no such table: nope"));
  EXPECT_EQ(session.reply(3)["ok"]["rows"][0][0], 0);  // rolled back
  EXPECT_EQ(
      session.reply(4)["error"],
      "invalid args `args` for command `db_execute`: command db_execute missing required key args");
  EXPECT_EQ(session.reply(5)["error"],
            "invalid args `args` for command `db_execute`: duplicate field `sql`");
  EXPECT_TRUE(session.reply(6).contains("error"));
  EXPECT_EQ(session.reply(8)["ok"], (dir.path() / "com.orvu.app").string());
  // An unparsable line has no readable id, so its error reply carries id null.
  bool bad_line_answered = false;
  for (const auto& l : session.lines)
    if (l.contains("id") && l["id"].is_null() && l.contains("error")) bad_line_answered = true;
  EXPECT_TRUE(bad_line_answered);
  // ORVU_LOG=info makes the schema set-up message appear on stderr.
  EXPECT_NE(session.process.err.find("Database schema ensured"), std::string::npos);
}

TEST(Headless, EndOfInputWaitsForCallsUnderWay) {
  test::TempDir dir;
  std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", dir.path().string()}};
  std::vector<std::string> lines;
  // Fifty queries are sent at once and the input then ends. Each query sums 1..2000, which is 2000
  // × 2001 / 2 = 2001000, and all fifty must still be answered before exit.
  for (int i = 0; i < 50; ++i)
    lines.push_back(line(i, "db_execute",
                         {{"args",
                           {{"sql",
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x "
                             "< 2000) SELECT sum(x) FROM c"},
                            {"params", json::array()},
                            {"method", "get"}}}}));
  auto session = test::run_headless(lines, env);
  EXPECT_EQ(session.process.exit_code, 0);
  ASSERT_EQ(session.lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(session.reply(i)["ok"]["rows"][0][0], 2001000);
}

// Each answer is written out at once while another call is still under way.
TEST(Headless, AnswersArriveWhileALongCallIsUnderWay) {
  test::TempDir dir;
  // The workspace folder must exist for the release file to be created in it.
  std::filesystem::create_directories(dir.path() / "com.orvu.app" / "workspace");
  const auto release = dir.path() / "com.orvu.app" / "workspace" / "release";
  test::HeadlessPage page(dir.path().string());
  auto query = [](int n) {
    return json{{"args", {{"sql", "SELECT ?1 * 2"}, {"params", {n}}, {"method", "get"}}}};
  };
  ASSERT_EQ(page.call("db_execute", query(0))["ok"]["rows"][0][0], 0);
  // send does not wait, so the long command stays under way during the 20 calls below.
  page.send("run_command", {{"args",
                             {{"cwd", ""},
                              {"command", "while [ ! -e release ]; do sleep 0.05; done; echo done"},
                              {"timeout_secs", 600},
                              {"run_id", "long"}}}});
  for (int n = 1; n <= 20; ++n) {
    json reply = page.call("db_execute", query(n));
    // Each reply must arrive while the long call still polls. For example, n = 7 must return 14.
    ASSERT_EQ(reply["ok"]["rows"][0][0], 2 * n) << reply.dump();
  }
  std::ofstream(release).put('x');
  // After release, calls still work; 21 × 2 = 42.
  json last = page.call("db_execute", query(21));
  EXPECT_EQ(last["ok"]["rows"][0][0], 42);
}

// Input that ends while an install downloads, a model answer streams and a shell command runs:
// every call is answered and the process ends with 0, never inside the libraries' exit-time
// clean-up while the install's thread still uses them.
TEST(Headless, EndOfInputWhileWorkRunsAnswersEveryCallAndEndsCleanly) {
  // Skipped without a session bus in the environment.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus: run under scripts/internal/test-session";
  test::ModelServer server;
  // A streamed answer of four events spaced 40 ms apart, so the stream is still running when input
  // ends.
  server.route("POST", "/v1/chat/completions", [](const test::ModelRequest&) {
    test::ModelReply r;
    r.content_type = "text/event-stream";
    r.pieces = {"data: {}\n\n", "data: {}\n\n", "data: {}\n\n", "data: [DONE]\n\n"};
    r.gap = std::chrono::milliseconds(40);
    return r;
  });
  // The runtime's files never finish downloading.
  server.route("GET", "/py/.*", [](const test::ModelRequest&) {
    test::ModelReply r;
    r.content_type = "application/octet-stream";
    r.gap = std::chrono::milliseconds(10);
    r.after = test::ModelReply::After::Endless;
    return r;
  });
  // Whole files that are not the runtime's: progress, then a failure, each sent as an event.
  server.route("GET", "/big/.*", [](const test::ModelRequest&) {
    test::ModelReply r;
    r.content_type = "application/octet-stream";
    r.body = std::string(std::size_t{4} << 20, 'x');
    return r;
  });
  server.start();
  test::TempDir dir;
  std::map<std::string, std::optional<std::string>> env{
      {"XDG_DATA_HOME", dir.path().string()}, {"ORVU_PYODIDE_BASE_URL", server.root() + "/py/"}};
  // A first run stores the model config and key in the data folder, and later runs with the same
  // XDG_DATA_HOME reuse them.
  auto set = test::run_headless(
      {line(1, "own_model_set_config",
            {{"args", {{"config", {{"base_url", server.base()}, {"model", "m"}}}, {"key", "k"}}}})},
      env);
  ASSERT_EQ(set.reply(1)["ok"]["has_key"], true) << set.process.out << set.process.err;

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Input ends right after these four lines, while the download, the stream and the shell
    // command are all running. Each call must still get a non-null reply, and the process must
    // exit with 0.
    auto run = test::run_headless(
        {line("install", "python_runtime_install", json::object()),
         line("stream", "own_model_stream",
              {{"args", {{"body", {{"stream", true}}}, {"request_id", "r"}}},
               {"onChunk", {{"__orvuChannel", 1}}}}),
         line("command", "run_command",
              {{"args", {{"cwd", ""}, {"command", "sleep 0.2; echo done"}, {"run_id", "x"}}}}),
         line("sql", "db_execute",
              {{"args", {{"sql", "SELECT 1"}, {"params", json::array()}, {"method", "all"}}}})},
        env);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    for (const char* id : {"install", "stream", "command", "sql"})
      EXPECT_FALSE(run.reply(id).is_null()) << id << "\n" << run.process.out;
    EXPECT_EQ(run.reply("command")["ok"]["stdout_tail"], "done\n");
  }
  {
    // Event payloads keep their record's field order, as answers do.
    auto big = env;
    // The other routes are kept, and only the runtime base changes to the /big/ route.
    big["ORVU_PYODIDE_BASE_URL"] = server.root() + "/big/";
    auto run = test::run_headless(
        {line("install", "python_runtime_install", json::object()),
         line("wait", "run_command",
              {{"args", {{"cwd", ""}, {"command", "sleep 1"}, {"run_id", "w"}}}})},
        big);
    // The pattern fixes the field order of python-runtime payloads, so reordered fields fail the
    // match.
    const std::regex progress(
        R"(\{"event":"python-runtime","payload":\{"installed":(true|false),"installing":(true|false),)"
        R"("done_bytes":\d+,"total_bytes":\d+,"error":[^,]*,"version":"[^"]*"\}\})");
    std::istringstream out(run.process.out);
    int events = 0;
    for (std::string l; std::getline(out, l);) {
      if (l.find(R"("event":"python-runtime")") == std::string::npos) continue;
      ++events;
      EXPECT_TRUE(std::regex_match(l, progress)) << l;
    }
    EXPECT_GT(events, 0) << run.process.out;
  }
  // The end of input right after an install starts: its thread sets up its download while the
  // process ends.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Only the install is sent, so the input ends while its thread is still setting up.
    auto run = test::run_headless({line("install", "python_runtime_install", json::object())}, env);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_FALSE(run.reply("install").is_null()) << run.process.out;
  }
}

// Hostile lines fail alone: the process lives and answers the next call.
TEST(Headless, DeepNestingAndUnparsableLinesAnswerAndTheProcessLives) {
  test::TempDir dir;
  std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", dir.path().string()}};
  std::string deep = R"({"id":"deep","cmd":"data_dir","args":{"x":)";
  // 60,000 open brackets go past the parser's nesting limit, and the line must fail with the
  // recursion error rather than crash the process.
  for (int i = 0; i < 60'000; ++i) deep += "[";
  auto session = test::run_headless(
      {deep, R"({"id":"big","cmd":"data_dir","args":{"n":1e400}})",
       R"({"cmd":"data_dir","id":7,"args":{"n":[1e400]}})", R"({"id":"after","cmd":"data_dir"})"},
      env);
  ASSERT_FALSE(session.process.timed_out) << session.process.err;
  EXPECT_EQ(session.process.exit_code, 0) << session.process.err;
  ASSERT_EQ(session.lines.size(), 4u) << session.process.out;
  EXPECT_NE(session.reply("deep")["error"].get<std::string>().find(
                "recursion limit exceeded at line 1 column 169"),
            std::string::npos);
  EXPECT_TRUE(session.reply("big").contains("error"));
  EXPECT_TRUE(session.reply(7).contains("error"));
  EXPECT_EQ(session.reply("after")["ok"], (dir.path() / "com.orvu.app").string());
}

// The headless program costs what the core costs: the desktop shell's libraries stay unloaded.
TEST(Headless, StartsWithoutTheDesktopLibraries) {
  test::TempDir dir;
  // LD_DEBUG=libs makes the glibc loader trace each library it loads to stderr.
  std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", dir.path().string()},
                                                        {"LD_DEBUG", "libs"}};
  auto session = test::run_headless({R"({"id":1,"cmd":"data_dir"})"}, env);
  ASSERT_EQ(session.process.exit_code, 0) << session.process.err;
  ASSERT_TRUE(session.reply(1).contains("ok"));
  // "calling init" shows that the trace is really on, so the absences checked below mean
  // something.
  EXPECT_NE(session.process.err.find("calling init"), std::string::npos);  // the trace is on
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "liborvu_desktop"})
    EXPECT_EQ(session.process.err.find(library), std::string::npos) << library;
}

}  // namespace
}  // namespace orvu::app
