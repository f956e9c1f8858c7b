// own_model_stream and own_model_cancel against a stand-in server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fixture.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::ownmodel::testing {
namespace {

using test::ModelReply;
using test::ModelRequest;
using test::ModelServer;
using Clock = std::chrono::steady_clock;

// Every test streams this same body. The server-side check compares the received bytes with
// BODY.dump(), so the non-ASCII content must arrive exactly as dump() writes it.
const json BODY = {
    {"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Grüße"}}}}};
// These are the bytes the stream is expected to put in place of a character that never completes.
// Tests check that they are absent when a split character is later finished, and present when the
// stream ends mid-character.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Each test gets one ModelServer. serve() routes the completions endpoint to a single fixed reply
// and then configures the app. Tests that need a different reply per request register their own
// route before start().
class StreamTest : public OwnModelTest {
 protected:
  // A server whose completions answer with reply, configured without a key unless one is given.
  void serve(ModelReply reply, std::optional<std::string> key = std::nullopt) {
    // The same reply answers every request, so a test using serve() sees identical answers however
    // many streams it runs.
    server_.route("POST", "/v1/chat/completions", [reply](const ModelRequest&) { return reply; });
    // The route is registered before start(), and configure() follows it, so the app is pointed at
    // the running server's base address.
    server_.start();
    configure(server_.base(), "m", key);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  ModelServer server_;
};

// Two multibyte characters are split across writes. No chunk may carry a partial character: each
// chunk must be non-empty, the joined text must equal the server's bytes with no replacement, and
// the last event must be finished.
TEST_F(StreamTest, EveryChunkArrivesInOrderWithoutSplitCharactersThenFinished) {
  ModelReply reply;
  // The reply is served as an event stream, yet the expected text keeps the "data:" framing, so
  // the chunks carry the raw body bytes.
  reply.content_type = "text/event-stream";
  // "ü" and "😀" are cut between writes.
  reply.pieces = {"data: Gr\xC3",
                  "\xBC\xC3\x9F"
                  "e ",
                  "\xF0\x9F", "\x98\x80", "\n\ndata: [DONE]\n\n"};
  // The pause between pieces makes each cut arrive on its own instead of merged with its
  // neighbour.
  reply.gap = 30ms;
  serve(reply, "sk-test");

  // The command's own reply is ok with a null value, and everything else comes as channel events.
  StreamRun run = run_stream(BODY);
  ASSERT_TRUE(run.reply.ok);
  EXPECT_EQ(run.reply.value, nullptr);
  ASSERT_GE(run.events.size(), 2u);
  // The event is compared as text, not as parsed JSON, which pins both the field order and the
  // compact form.
  EXPECT_EQ(run.texts.back(), R"({"kind":"finished"})");
  EXPECT_EQ(run.text(), "data: Grüße 😀\n\ndata: [DONE]\n\n");
  // This would catch a decoder that replaced a cut byte before its continuation arrived.
  EXPECT_EQ(run.text().find(REPLACEMENT), std::string::npos);
  // The bound i + 1 < size leaves out the final finished event.
  for (size_t i = 0; i + 1 < run.events.size(); ++i) {
    EXPECT_EQ(run.events[i]["kind"], "chunk");
    EXPECT_FALSE(run.events[i]["text"].get<std::string>().empty());
    // rfind(prefix, 0) == 0 is a starts-with test, so "kind" must be serialized before "text".
    EXPECT_EQ(run.texts[i].rfind(R"({"kind":"chunk","text":)", 0), 0u) << run.texts[i];
  }

  // A single request shows that the client neither retried nor sent anything before the stream.
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, BODY.dump());  // sent as given, compact
  EXPECT_EQ(seen[0].content_type, "application/json");
  // A configured key goes out as a Bearer authorization header.
  EXPECT_EQ(seen[0].authorization, "Bearer sk-test");
}

// The trailing bytes of an unfinished character are still delivered, as one replacement in a chunk
// just before finished.
TEST_F(StreamTest, UnfinishedCharacterAtTheEndBecomesAReplacementBeforeFinished) {
  ModelReply reply;
  reply.pieces = {"ok", "\xE2\x82"};
  reply.gap = 20ms;
  serve(reply);
  StreamRun run = run_stream(BODY);
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.text(), "ok" + REPLACEMENT);
  // kinds() joins the kinds with commas, so the last 14 characters are exactly "chunk,finished" (5
  // + 1 + 8). The chunks before it depend on how "ok" was split.
  EXPECT_EQ(run.kinds().substr(run.kinds().size() - 14), "chunk,finished");
  EXPECT_EQ(server_.requests().at(0).authorization, std::nullopt);  // no key, no header
}

// Each non-2xx answer becomes exactly one refused event naming status, host and a cause. A 413 or
// a context-length body gives context_full, the tools/jinja body gives no_tools, and the other
// cases give null.
TEST_F(StreamTest, RefusalsNameStatusHostAndCause) {
  struct Case {
    int status;
    std::string body;
    std::string cause;  // as written
  } cases[] = {
      {413, "", R"("context_full")"},
      {401, R"({"error":"invalid api key"})", "null"},
      {400, R"({"error":"tools param requires --jinja flag"})", R"("no_tools")"},
      {400, R"({"error":"This model's maximum context length is 4096 tokens"})",
       R"("context_full")"},
      {503, "the prompt is too long", "null"},
      {400, std::string(16384, 'x') + " context length", "null"},  // past the part looked at
      {302, "", "null"},
  };
  // There is one reply per case, handed out in case order by the counter below.
  std::vector<ModelReply> replies;
  for (const auto& c : cases) {
    ModelReply r;
    r.status = c.status;
    r.body = c.body;
    // The redirect points at a route that would answer, so following it would show up as an extra
    // request.
    if (c.status == 302) r.headers = {{"Location", "/v1/elsewhere"}};
    replies.push_back(r);
  }
  // The counter is shared and atomic because the route lambda is copied into the server and runs
  // there. Each request takes the next reply.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  server_.route("POST", "/v1/chat/completions",
                [replies, next](const ModelRequest&) { return replies.at((*next)++); });
  server_.route("POST", "/v1/elsewhere", [](const ModelRequest&) { return ModelReply{}; });
  server_.start();
  configure(server_.base(), "m");
  for (const auto& c : cases) {
    StreamRun run = run_stream(BODY);
    // A refusal arrives alone, with no chunks of the error body before it.
    ASSERT_EQ(run.texts.size(), 1u) << c.status;
    EXPECT_EQ(run.texts[0], R"({"kind":"refused","status":)" + std::to_string(c.status) +
                                R"(,"host":")" + host() + R"(","cause":)" + c.cause + "}");
  }
  EXPECT_EQ(server_.requests().size(), std::size(cases));  // the redirect was not followed
}

// Three failures are served in turn: a reply that falls silent after its first piece, one whose
// connection breaks mid-character, and one whose head comes after 4 s. Each must end in a failed
// event with its own sentence.
TEST_F(StreamTest, FailuresEndWithTheirSentence) {
  ModelReply quiet;
  quiet.pieces = {"first"};
  quiet.after = ModelReply::After::Silent;
  ModelReply broken;
  broken.pieces = {"part \xE2\x82"};
  broken.after = ModelReply::After::Break;
  ModelReply late;
  late.head_delay = 4s;
  // The counter hands out quiet, broken and late to the three streams in that order.
  auto replies = std::make_shared<std::vector<ModelReply>>(std::vector{quiet, broken, late});
  auto next = std::make_shared<std::atomic<size_t>>(0);
  server_.route("POST", "/v1/chat/completions",
                [replies, next](const ModelRequest&) { return replies->at((*next)++); });
  server_.start();
  configure(server_.base(), "m");

  StreamRun run = run_stream(BODY);
  // The first piece is delivered before the silence is noticed.
  EXPECT_EQ(run.kinds(), "chunk,failed");
  EXPECT_EQ(run.texts.back(), R"({"kind":"failed","message":")" + host() +
                                  R"( went quiet in the middle of an answer."})");

  run = run_stream(BODY);
  EXPECT_EQ(run.text(), "part " + REPLACEMENT);  // the carried bytes are flushed first
  EXPECT_EQ(run.events.back()["message"],
            "Orvu lost the connection to " + host() + " in the middle of an answer.");

  run = run_stream(BODY);
  // No head ever arrives, so nothing comes before the failure.
  EXPECT_EQ(run.kinds(), "failed");
  EXPECT_EQ(run.events.back()["message"], host() + " did not answer in time.");
}

// Three failures happen before any answer: no configuration at all, a port nobody listens on, and
// an HTTPS server whose certificate is self-signed.
TEST_F(StreamTest, NoConnectionNoConfigurationAndUntrustedCertificate) {
  // Before configure() has run, the stream fails with a single event.
  StreamRun run = run_stream(BODY);
  EXPECT_EQ(run.texts, std::vector<std::string>{
                           R"({"kind":"failed","message":"No model of your own is connected."})"});

  const int port = test::closed_port();
  configure("http://127.0.0.1:" + std::to_string(port) + "/v1", "m");
  run = run_stream(BODY);
  EXPECT_EQ(run.events.back()["message"],
            "Orvu could not reach 127.0.0.1:" + std::to_string(port) +
                ". Is the model's server running, and is the address right?");

  ModelServer tls(ModelServer::Transport::SelfSignedHttps);
  tls.route("POST", "/v1/chat/completions", [](const ModelRequest&) { return ModelReply{}; });
  tls.start();
  configure(tls.base(), "m", "sk");
  run = run_stream(BODY);
  EXPECT_EQ(run.events.back()["message"],
            "127.0.0.1:" + std::to_string(tls.port()) +
                " uses a certificate this computer does not trust. If it is your company's own "
                "server, ask IT to install the company's certificate on this computer.");
  // The handshake is refused before any HTTP request, so the server records none and the key never
  // leaves.
  EXPECT_TRUE(tls.requests().empty());
}

// The plain-http address, which is not loopback, and its key are written directly to the file and
// keyring rather than through configure(). The refusal therefore has to come from the stream
// itself.
TEST_F(StreamTest, KeyIsNotSentOverHttpToAnotherComputer) {
  // A hand-edited configuration for a plain-http address elsewhere, with a key for it.
  std::filesystem::create_directories(app_.app_dir());
  test::write_file(app_.app_dir() / "own-model.json",
                   R"({"base_url":"http://192.0.2.1/v1","model":"m"})");
  // The keyring entry pairs the key with the same base_url as the file.
  core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY,
                          R"({"base_url":"http://192.0.2.1/v1","key":"sk"})");
  StreamRun run = run_stream(BODY);
  EXPECT_EQ(run.kinds(), "failed");
  EXPECT_EQ(run.events.back()["message"],
            "Orvu will not send a key over http:// to another computer, where anyone on the "
            "network could read it. Use https://, or leave the key empty.");
}

// The key contains CR LF, which would add a header line. The stream fails with the plain
// lost-connection sentence, and the server receives nothing.
TEST_F(StreamTest, KeyThatWouldBreakItsHeaderIsNeverSent) {
  serve(ModelReply{}, "sk-1\r\nX-Injected: yes");
  StreamRun run = run_stream(BODY);
  EXPECT_EQ(run.kinds(), "failed");
  EXPECT_EQ(run.events.back()["message"], "Orvu lost the connection to " + host() + ".");
  EXPECT_TRUE(server_.requests().empty());
}

// Cancelling an endless stream must answer the command, let the server see the close within 2 s,
// and leave only chunks followed by cancelled.
TEST_F(StreamTest, CancelMidStreamClosesTheConnectionAtOnce) {
  ModelReply endless;
  endless.pieces = {"a"};
  endless.gap = 20ms;
  endless.after = ModelReply::After::Endless;
  serve(endless);

  auto recorder = std::make_shared<Recorder>();
  // The future holds the command's reply, while events go to the recorder.
  auto answer = start_stream(BODY, "req-cancel", recorder);
  // Three events show that the body is flowing, so the cancel lands mid-stream rather than during
  // the head wait.
  ASSERT_TRUE(recorder->wait_events(3, 10s));
  const auto cancelled_at = Clock::now();
  EXPECT_EQ(test::call_ok("own_model_cancel", {{"requestId", "req-cancel"}}), nullptr);
  ASSERT_EQ(answer.wait_for(orvu::test::scaled(5s)), std::future_status::ready);
  auto closed = server_.wait_closed(5s);
  ASSERT_TRUE(closed.has_value()) << "the server never saw the connection close";
  // The time is measured from just before the cancel call to the moment the server saw the close.
  EXPECT_LT(*closed - cancelled_at, 2s);
  StreamRun run = recorder->snapshot();
  EXPECT_EQ(run.texts.back(), R"({"kind":"cancelled"})");
  for (size_t i = 0; i + 1 < run.events.size(); ++i) EXPECT_EQ(run.events[i]["kind"], "chunk");
  // The id is free again: a cancel now is kept for a later stream.
  EXPECT_EQ(answer.get().value, nullptr);
}

// A cancel during the 10 s head delay must end the command within a second, with cancelled as the
// only event.
TEST_F(StreamTest, CancelWhileWaitingForTheHead) {
  ModelReply late;
  late.head_delay = 10s;
  serve(late);
  auto recorder = std::make_shared<Recorder>();
  auto answer = start_stream(BODY, "req-head", recorder);
  // Waiting for the server to hold the request makes the cancel hit the head wait, not the
  // connect.
  ASSERT_TRUE(server_.wait_requests(1, 5s));
  const auto start = Clock::now();
  test::call_ok("own_model_cancel", {{"requestId", "req-head"}});
  ASSERT_EQ(answer.wait_for(orvu::test::scaled(5s)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, orvu::test::scaled(1s));
  EXPECT_EQ(recorder->snapshot().kinds(), "cancelled");
}

// A cancel for an id with no running stream is remembered and stops the next stream with that id,
// before any request. At most 64 are kept: after cancelling early-1 to early-65, the oldest one,
// early-1, is dropped, while early-2 to early-65 (64 ids) still cancel.
TEST_F(StreamTest, EarlyCancelStopsALaterStreamAndIsForgottenAfter64Newer) {
  ModelReply ok;
  // A plain body arrives as one chunk followed by finished.
  ok.body = "done";
  serve(ok);
  EXPECT_EQ(test::call_ok("own_model_cancel", {{"requestId", "early-0"}}), nullptr);
  StreamRun run = run_stream(BODY, "early-0");
  EXPECT_EQ(run.texts, std::vector<std::string>{R"({"kind":"cancelled"})"});
  // The remembered cancel acts before any connection is made.
  EXPECT_TRUE(server_.requests().empty());
  // Used once: the next stream with that id runs.
  EXPECT_EQ(run_stream(BODY, "early-0").kinds(), "chunk,finished");

  for (int i = 1; i <= 65; ++i)
    test::call_ok("own_model_cancel", {{"requestId", "early-" + std::to_string(i)}});
  EXPECT_EQ(run_stream(BODY, "early-1").kinds(), "chunk,finished");  // pushed out
  EXPECT_EQ(run_stream(BODY, "early-2").kinds(), "cancelled");
  EXPECT_EQ(run_stream(BODY, "early-65").kinds(), "cancelled");

  // A cancel without requestId is rejected during argument checking.
  EXPECT_EQ(test::call_error("own_model_cancel", json::object()),
            "invalid args `requestId` for command `own_model_cancel`: command own_model_cancel "
            "missing required key requestId");
}

// The delivery callback returns n < 2, so sends 0 and 1 succeed and send 2 fails. The recorder
// still lists that third chunk, and the stream then ends with cancelled.
TEST_F(StreamTest, UndeliverableChunkStopsTheStream) {
  ModelReply endless;
  endless.pieces = {"a"};
  endless.gap = 20ms;
  endless.after = ModelReply::After::Endless;
  serve(endless);
  // The page takes two messages, then is gone.
  StreamRun run = run_stream(BODY, "req-gone", [](size_t n) { return n < 2; });
  EXPECT_EQ(run.kinds(), "chunk,chunk,chunk,cancelled");
  // The endless reply stops only when the client drops the connection.
  EXPECT_TRUE(server_.wait_closed(5s).has_value());
}

// Argument errors are answered through the command's reply, and no channel message is sent.
TEST_F(StreamTest, MalformedArgumentsFailTheCommandAndSendNothing) {
  auto recorder = std::make_shared<Recorder>();
  core::Call call;
  call.command = "own_model_stream";
  // onChunk is a well-formed channel, and args has a body but no request_id, so only args fails.
  call.args = {{"args", {{"body", json::object()}}}, {"onChunk", {{"__orvuChannel", 1}}}};
  auto promise = std::make_shared<std::promise<core::Reply>>();
  auto future = promise->get_future();
  call.respond = [promise](core::Reply r) { promise->set_value(std::move(r)); };
  // The opener records anything sent, so an empty snapshot shows that nothing went out.
  call.open_channel = [recorder](const json&) -> std::optional<core::ChannelSender> {
    return core::ChannelSender(
        [recorder](const nlohmann::ordered_json& m) { return recorder->send(m); });
  };
  // invoke_handler accepts the call, and the failure arrives later through respond.
  ASSERT_TRUE(app::invoke_handler(std::move(call), nullptr));
  ASSERT_EQ(future.wait_for(orvu::test::scaled(5s)), std::future_status::ready);
  core::Reply reply = future.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            "invalid args `args` for command `own_model_stream`: missing field "
            "`request_id`");
  EXPECT_TRUE(recorder->snapshot().events.empty());

  // onChunk given as a plain number is rejected as not a channel.
  EXPECT_EQ(test::call_error("own_model_stream",
                             {{"args", {{"body", 1}, {"request_id", "r"}}}, {"onChunk", 5}}),
            "invalid args `onChunk` for command `own_model_stream`: invalid type: not a channel, "
            "expected a channel");
}

}  // namespace
}  // namespace orvu::ownmodel::testing
