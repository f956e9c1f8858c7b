// `orvu --headless` checks every line like a page call of window "main": names outside the
// access table are refused before the dispatcher, granted ones run.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::context {
namespace {

using nlohmann::json;

// Each line is one JSON request. XDG_DATA_HOME points at the temporary folder, so data_dir answers
// with that folder plus the identifier. Refused names include an unknown command, the upper-case
// form of a granted one and two ungranted plugin commands. Each is answered with the ACL error
// text and never reaches a handler.
TEST(HeadlessAccess, RefusesWhatTheTableDoesNotHold) {
  test::TempDir dir;
  auto line = [](int id, const std::string& cmd) {
    return json{{"id", id}, {"cmd", cmd}, {"args", json::object()}}.dump();
  };
  auto session = test::run_headless(
      {line(1, "data_dir"), line(2, "no_such_command"), line(3, "DB_EXECUTE"),
       line(4, "plugin:fs|remove"), line(5, "plugin:shell|execute"),
       json{{"id", 6},
            {"cmd", "db_execute"},
            {"args",
             {{"args", {{"sql", "SELECT 7"}, {"params", json::array()}, {"method", "get"}}}}}}
           .dump()},
      {{"XDG_DATA_HOME", dir.path().string()}});
  ASSERT_FALSE(session.process.timed_out) << session.process.err;
  // Refusals are per-line replies, so the session still exits 0.
  ASSERT_EQ(session.process.exit_code, 0) << session.process.err;
  EXPECT_EQ(session.reply(1)["ok"], (dir.path() / "com.orvu.app").string());
  EXPECT_EQ(session.reply(2)["error"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ(session.reply(3)["error"], "Command DB_EXECUTE not allowed by ACL");
  EXPECT_EQ(session.reply(4)["error"], "Command plugin:fs|remove not allowed by ACL");
  EXPECT_EQ(session.reply(5)["error"], "Command plugin:shell|execute not allowed by ACL");
  // db_execute takes its fields from the nested "args" object and answers rows as arrays, so
  // SELECT 7 yields [[7]].
  EXPECT_EQ(session.reply(6)["ok"]["rows"][0][0], 7);
}

}  // namespace
}  // namespace orvu::context
