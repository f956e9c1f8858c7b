// End to end: orvu --headless configured with a key in the real Secret Service, streaming a
// completion whose chunks come back as channel event lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::ownmodel {
namespace {

using nlohmann::json;

std::string line(const json& id, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// Three separate headless sessions share one XDG_DATA_HOME, so the configuration saved by the
// first session is the one the later sessions stream with and then forget.
TEST(HeadlessOwnModel, StreamChunksArriveAsChannelEventLines) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus: run under scripts/internal/test-session";
  test::ModelServer server;
  server.route("POST", "/v1/chat/completions", [](const test::ModelRequest&) {
    test::ModelReply r;
    r.content_type = "text/event-stream";
    // The first two pieces split one two-byte character and arrive 20 ms apart, so the chunk text
    // comes out right only if the partial byte is carried into the next chunk rather than
    // replaced.
    r.pieces = {"data: {\"x\":\"\xC3", "\xA9\"}\n\n", "data: [DONE]\n\n"};
    r.gap = std::chrono::milliseconds(20);
    return r;
  });
  server.start();
  test::TempDir dir;
  std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", dir.path().string()}};

  // Calls of one session run at once, so each step is a session of its own.
  auto set = test::run_headless(
      {line(
          1, "own_model_set_config",
          {{"args",
            {{"config", {{"base_url", server.base()}, {"model", "m"}}}, {"key", "sk-headless"}}}})},
      env);
  ASSERT_EQ(set.reply(1)["ok"]["has_key"], true) << set.process.out << set.process.err;

  auto run =
      test::run_headless({line("s", "own_model_stream",
                               {{"args", {{"body", {{"stream", true}}}, {"request_id", "h-1"}}},
                                {"onChunk", {{"__orvuChannel", 7}}}})},
                         env);
  std::vector<std::string> channel_lines;
  std::istringstream out(run.process.out);
  // Only output lines that carry a channel event are kept; reply lines and any other output are
  // skipped.
  for (std::string l; std::getline(out, l);)
    if (l.find(R"("event":"channel")") != std::string::npos) channel_lines.push_back(l);
  // At least one chunk and the closing message are needed; everything before the last channel line
  // is checked as a chunk below.
  ASSERT_GE(channel_lines.size(), 2u) << run.process.out;
  EXPECT_EQ(channel_lines.back(),
            R"({"event":"channel","payload":{"channel":7,"message":{"kind":"finished"}}})");
  std::string text;
  for (size_t i = 0; i + 1 < channel_lines.size(); ++i) {
    json m = json::parse(channel_lines[i])["payload"]["message"];
    EXPECT_EQ(m["kind"], "chunk");
    text += m["text"].get<std::string>();
  }
  // The server's event-stream bytes reach the page unchanged, data lines and DONE marker included,
  // with the split character whole again.
  EXPECT_EQ(text, "data: {\"x\":\"é\"}\n\ndata: [DONE]\n\n");
  // A stream that ran to the end answers with ok set to null; its content travels only on the
  // channel.
  EXPECT_EQ(run.reply("s")["ok"], nullptr);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].authorization, "Bearer sk-headless");
  EXPECT_EQ(server.requests()[0].body, R"({"stream":true})");
  EXPECT_EQ(run.process.err.find("sk-headless"), std::string::npos);  // never in a log line

  // The second call's onChunk is a plain string, so argument parsing refuses it before any
  // request, after the first call has dropped the configuration.
  auto forget = test::run_headless(
      {line(1, "own_model_forget", json::object()),
       line(2, "own_model_stream",
            {{"args", {{"body", 1}, {"request_id", "x"}}}, {"onChunk", "not a channel"}})},
      env);
  EXPECT_EQ(forget.reply(1)["ok"], nullptr);
  EXPECT_EQ(forget.reply(2)["error"],
            "invalid args `onChunk` for command `own_model_stream`: invalid type: not a channel, "
            "expected a channel");
}

}  // namespace
}  // namespace orvu::ownmodel
