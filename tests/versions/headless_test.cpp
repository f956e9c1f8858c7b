// End to end: a workspace file edited, its older text listed and put back, through the real
// program without a window. Each step is a session of its own, since one session's calls run
// side by side.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::versions {
namespace {

using nlohmann::json;

class HeadlessVersions : public ::testing::Test {
 protected:
  json call(const std::string& cmd, const json& args) {
    auto session =
        test::run_headless({json{{"id", 1}, {"cmd", cmd}, {"args", {{"args", args}}}}.dump()},
                           {{"XDG_DATA_HOME", dir_.path().string()}, {"ORVU_LOG", "warn"}});
    EXPECT_EQ(session.process.exit_code, 0) << session.process.err;
    json reply = session.reply(1);
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
    return reply["ok"];
  }
  test::TempDir dir_;
};

TEST_F(HeadlessVersions, AnEditIsUndoneFromTheList) {
  call("ws_write", {{"path", "me/notes.md"}, {"content", "first draft"}});
  call("ws_write", {{"path", "me/notes.md"}, {"content", "second draft"}});
  json list = call("versions_list", {{"org_id", "me"}, {"kind", "file"}, {"path", "notes.md"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size"], 11);
  EXPECT_TRUE(list[0]["who"].get<std::string>().starts_with("you, on ")) << list[0];

  call("versions_restore", {{"org_id", "me"},
                            {"source", "local"},
                            {"id", list[0]["id"]},
                            {"kind", "file"},
                            {"path", "notes.md"}});
  EXPECT_EQ(call("ws_read", {{"path", "me/notes.md"}})["content"], "first draft");
  list = call("versions_list", {{"org_id", "me"}, {"kind", "file"}, {"path", "notes.md"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["who"], "before a restore");
  EXPECT_EQ(call("versions_content",
                 {{"org_id", "me"}, {"source", "local"}, {"id", list[0]["id"]}, {"kind", "file"}}),
            "second draft");
}

}  // namespace
}  // namespace orvu::versions
