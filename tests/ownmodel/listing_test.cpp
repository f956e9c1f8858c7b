// own_model_list_models and own_model_window against stand-in servers of each flavour: a model
// list with max_model_len (vLLM), a running-model list (Ollama) and properties (llama.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace orvu::ownmodel::testing {
namespace {

using test::ModelReply;
using test::ModelRequest;
using test::ModelServer;

// Only the status and body are set here; every other field of the reply keeps ModelReply's own
// default.
ModelReply json_reply(const std::string& body, int status = 200) {
  ModelReply r;
  r.status = status;
  r.body = body;
  return r;
}

// Gives the request paths in the order the server saw them, so a test can compare which probes
// were asked and in what sequence.
std::vector<std::string> paths(const ModelServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path);
  return out;
}

// list() also keeps the exact serialised answer in last_text_, so tests can check key order and
// number formatting, which comparing json values ignores.
class ListingTest : public OwnModelTest {
 protected:
  json list(const std::string& base_url, std::optional<std::string> key = std::nullopt) {
    json args = {{"base_url", base_url}};
    if (key) args["key"] = *key;
    auto reply = test::call("own_model_list_models", {{"args", args}});
    // The command succeeds even when the server refuses or cannot be reached; those outcomes come
    // back as kinds inside the value.
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    last_text_ = reply.value.dump();
    return reply.value;
  }
  std::string last_text_;
};

// The answer repeats id a, gives one entry no window and another a null window, to show how each
// is treated.
TEST_F(ListingTest, ModelsAndWindowsInTheAnswersOrder) {
  ModelServer server;
  server.route("GET", "/v1/models", [](const ModelRequest&) {
    return json_reply(
        R"({"object":"list","data":[{"id":"a","owned_by":"x"},{"id":"b","max_model_len":8192},)"
        R"({"id":"a","max_model_len":4096},{"id":"c","max_model_len":null}]})");
  });
  server.start();
  // The spaces and the doubled trailing slash are trimmed off, so the single request still goes to
  // /v1/models.
  json out = list("  " + server.base() + "//  ", "sk-typed");
  // models keeps every id in the answer's order, duplicates included, and the prefix check also
  // fixes the key order of kind, models and windows.
  EXPECT_EQ(last_text_.rfind(R"({"kind":"found","models":["a","b","a","c"],"windows":)", 0), 0u)
      << last_text_;
  // Only whole-number windows are kept, keyed by id: the a entry carrying 4096 supplies a's
  // window, and c's null adds nothing.
  EXPECT_EQ(out["windows"], json({{"a", 4096}, {"b", 8192}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-typed");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(ListingTest, TheKeyGoesOnlyToTheAddressThatWasChecked) {
  // By the URL rules the host ends at the backslash, so this is this computer's first server;
  // read as libcurl alone reads it, the first part would be user information for the second.
  ModelServer checked, other;
  for (ModelServer* s : {&checked, &other}) {
    s->route("GET", "/.*",
             [](const ModelRequest&) { return json_reply(R"({"data":[{"id":"m"}]})"); });
    s->start();
  }
  const std::string other_host = "127.0.0.1:" + std::to_string(other.port());
  // The base is the checked server's root, then a backslash and an @, then the other server's host
  // and port, then /v1.
  const std::string base = checked.root() + "\\@" + other_host + "/v1";
  list(base, "sk-local");
  EXPECT_TRUE(other.requests().empty());
  auto seen = checked.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The backslash goes out as a slash, so the @ and the other host become part of the path on the
  // checked server.
  EXPECT_EQ(seen[0].path, "/@" + other_host + "/v1/models");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-local");

  // The same address saved with the key must not lead own_model_window to the other server either.
  configure(base, "m", "sk-local");
  test::call("own_model_window");
  EXPECT_TRUE(other.requests().empty());
}

// The padding pushed here is longer than MAX_ANSWER_BYTES. Reading stops at that limit, so the
// answer is not read whole and lists no models, but the result is still a found answer, not a
// failure.
TEST_F(ListingTest, AnAnswerTooLongIsNotReadWhole) {
  ModelServer server;
  server.route("GET", "/v1/models", [](const ModelRequest&) {
    ModelReply r;
    r.pieces.push_back(R"({"data":[{"id":"m"}],"pad":")");
    // The loop runs while sent is at most the limit, so it pushes one more 1 MiB piece than fits
    // under it, and the padding alone exceeds the limit.
    for (size_t sent = 0; sent <= MAX_ANSWER_BYTES; sent += 1 << 20)
      r.pieces.push_back(std::string(1 << 20, 'x'));
    r.pieces.push_back(R"("})");
    return r;
  });
  server.start();
  json out = list(server.base());
  EXPECT_EQ(out["kind"], "found");
  EXPECT_EQ(out["models"], json::array());
}

// Each body is served once, in turn, and every one must give an empty found answer. One bad entry
// empties the whole list. Floats, negatives, strings, a value past 32 bits, duplicate keys,
// trailing text, non-object entries, a missing id and 300 levels of nesting are all refused.
TEST_F(ListingTest, UnreadableAnswersListNothing) {
  const std::string bodies[] = {
      "{}",
      R"({"data":[]})",
      "<html><body>It works</body></html>",
      R"({"data":[{"id":"a"},{"name":"b"}]})",
      R"({"data":[{"id":"a","max_model_len":8192.0}]})",
      R"({"data":[{"id":"a","max_model_len":-1}]})",
      R"({"data":[{"id":"a","max_model_len":"8192"}]})",
      R"({"data":[{"id":"a","max_model_len":4294967296}]})",
      R"({"data":null})",
      R"({"data":{"id":"a"}})",
      R"([{"id":"a"},{"id":"b"}])",
      R"({"data":[{"id":"a"}]} trailing)",
      R"({"data":["a"]})",
      R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})",
      R"({"data":[{"id":"a","extra":)" + std::string(300, '[') + std::string(300, ']') + "}]}",
  };
  ModelServer server;
  // The position is held in a shared atomic, so every copy of the handler steps through the same
  // bodies; at() throws if more requests arrive than there are bodies.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::string> all(std::begin(bodies), std::end(bodies));
  server.route("GET", "/v1/models",
               [all, next](const ModelRequest&) { return json_reply(all.at((*next)++)); });
  server.start();
  for (const auto& body : bodies) {
    list(server.base());
    EXPECT_EQ(last_text_, R"({"kind":"found","models":[],"windows":{}})") << body;
  }
  // Members not named are ignored at both levels; a deep one still parses within the limit.
  ModelServer lenient;
  lenient.route("GET", "/v1/models", [](const ModelRequest&) {
    return json_reply(R"({"x":{"y":[1,2]},"data":[{"id":"a","created":1,"meta":{"k":[[]]}}]})");
  });
  lenient.start();
  // The lenient answer has unknown members at the top level and inside an entry, and shallow
  // nesting; it must list its one model.
  list(lenient.base(), "   ");
  EXPECT_EQ(last_text_, R"({"kind":"found","models":["a"],"windows":{}})");
  EXPECT_EQ(lenient.requests().at(0).authorization, std::nullopt);  // a blank key is no key
}

// Any status outside success, a redirect included, becomes refused with that status and the host
// and port. The three statuses are answered in turn.
TEST_F(ListingTest, RefusedUnreachableAndRulesBroken) {
  ModelServer server;
  auto statuses = std::make_shared<std::vector<int>>(std::vector{401, 500, 302});
  auto next = std::make_shared<std::atomic<size_t>>(0);
  server.route("GET", "/v1/models", [statuses, next](const ModelRequest&) {
    ModelReply r = json_reply(R"({"data":[{"id":"a"}]})", statuses->at((*next)++));
    if (r.status == 302) r.headers = {{"Location", "/v1/other"}};
    return r;
  });
  server.start();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  for (int status : *statuses) {
    list(server.base());
    EXPECT_EQ(last_text_, R"({"kind":"refused","status":)" + std::to_string(status) +
                              R"(,"host":")" + host + R"("})");
  }
  // Exactly three requests show the 302's Location was never followed.
  EXPECT_EQ(server.requests().size(), 3u);

  // A port with nothing listening gives unreachable, with a message that names host and port.
  const int port = test::closed_port();
  list("http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(last_text_, R"({"kind":"unreachable","host":"127.0.0.1:)" + std::to_string(port) +
                            R"(","message":"Orvu could not reach 127.0.0.1:)" +
                            std::to_string(port) +
                            R"(. Is the model's server running, and is the address right?"})");

  // Refused before anything is sent.
  EXPECT_EQ(test::call_error("own_model_list_models",
                             {{"args", {{"base_url", "http://192.0.2.1/v1"}, {"key", "sk"}}}}),
            "Orvu will not send a key over http:// to another computer, where anyone on the "
            "network could read it. Use https://, or leave the key empty.");
  // A query or fragment is refused by the address rules before any request.
  EXPECT_EQ(test::call_error("own_model_list_models", {{"args", {{"base_url", "https://h/v1?x"}}}}),
            "The address cannot have ? or # in it. Use the server's base address, usually ending "
            "in /v1.");
  // Without base_url the arguments themselves fail to parse, so the error comes from the
  // dispatcher's argument parsing, not from the address rules.
  EXPECT_EQ(test::call_error("own_model_list_models", {{"args", json::object()}}),
            "invalid args `args` for command `own_model_list_models`: missing field `base_url`");
}

// The head is held back 5 s, longer than the 1.5 s read time-outs the fixture sets, so the list
// ends as unreachable with the did-not-answer text.
TEST_F(ListingTest, ServerThatNeverAnswersIsUnreachableInTime) {
  ModelServer server;
  server.route("GET", "/v1/models", [](const ModelRequest&) {
    ModelReply r;
    r.head_delay = std::chrono::seconds(5);
    return r;
  });
  server.start();
  list(server.base());
  EXPECT_EQ(last_text_, R"({"kind":"unreachable","host":"127.0.0.1:)" +
                            std::to_string(server.port()) + R"(","message":"127.0.0.1:)" +
                            std::to_string(server.port()) + R"( did not answer in time."})");
}

// --- context window -------------------------------------------------------------------------

struct WindowCase {
  // One probe scenario. The configured base is the server root plus prefix, model is the
  // configured name, expected is the window answer, and asked is the exact sequence of paths.
  std::string name;
  std::optional<std::string> models, ps, props;  // bodies; none answers 404
  std::string model = "m";
  json expected;
  std::vector<std::string> asked;
  std::string prefix = "/v1";
};

class WindowTest : public OwnModelTest {
 protected:
  static ModelReply body_or_404(const std::optional<std::string>& body) {
    return body ? json_reply(*body) : json_reply("not found", 404);
  }
};

// The three probes go in order: model list, running models, properties. The first usable number
// ends the search. A zero counts from the model list but not from the other two. Only a base
// ending in /v1 goes past the model list.
TEST_F(WindowTest, FirstUsableNumberOfTheThreeProbes) {
  const std::vector<std::string> all = {"/v1/models", "/api/ps", "/props"};
  const std::vector<WindowCase> cases = {
      {"model list wins",
       R"({"data":[{"id":"m","max_model_len":32768}]})",
       "",
       "",
       "m",
       32768,
       {"/v1/models"}},
      {"zero in the model list counts",
       R"({"data":[{"id":"m","max_model_len":0}]})",
       {},
       {},
       "m",
       0,
       {"/v1/models"}},
      {"case counts in the model list",
       R"({"data":[{"id":"m","max_model_len":9}]})",
       {},
       R"({"default_generation_settings":{"n_ctx":4096}})",
       "M",
       4096,
       all},
      {"only the first entry of an id",
       R"({"data":[{"id":"m"},{"id":"m","max_model_len":9}]})",
       {},
       {},
       "m",
       nullptr,
       all},
      {"running model completed with latest",
       {},
       R"({"models":[{"name":"q:latest","model":"q:latest","context_length":8192}]})",
       {},
       "q",
       8192,
       {"/v1/models", "/api/ps"}},
      {"a tag must match",
       {},
       R"({"models":[{"name":"q:latest","context_length":8192}]})",
       {},
       "q:7b",
       nullptr,
       all},
      {"model field when name is absent",
       {},
       R"({"models":[{"model":"m:latest","context_length":2048}]})",
       {},
       "m",
       2048,
       {"/v1/models", "/api/ps"}},
      {"first matching running entry decides",
       {},
       R"({"models":[{"name":"x"},{"name":"m"},{"name":"m","context_length":5}]})",
       R"({"default_generation_settings":{"n_ctx":777}})",
       "m",
       777,
       all},
      {"zeros give no value",
       {},
       R"({"models":[{"name":"m","context_length":0}]})",
       R"({"default_generation_settings":{"n_ctx":0}})",
       "m",
       nullptr,
       all},
      {"n_ctx only inside the settings", {}, {}, R"({"n_ctx":4096})", "m", nullptr, all},
      {"unreadable answers pass the question on", "<html>", R"({"models":null})",
       R"({"default_generation_settings":{"n_ctx":4096}})", "m", 4096, all},
      {"other paths ask only the model list",
       {},
       "{}",
       "{}",
       "m",
       nullptr,
       {"/api/v1/models"},
       "/api/v1"},
      {"v2 is not v1", {}, "{}", "{}", "m", nullptr, {"/v2/models"}, "/v2"},
      {"no path at all", {}, "{}", "{}", "m", nullptr, {"/models"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    // Each of these paths serves the case's model list, so asked shows which one the base led to.
    for (std::string p : {"/v1/models", "/api/v1/models", "/v2/models", "/models"})
      server.route("GET", p, [c](const ModelRequest&) { return body_or_404(c.models); });
    server.route("GET", "/api/ps", [c](const ModelRequest&) { return body_or_404(c.ps); });
    server.route("GET", "/props", [c](const ModelRequest&) { return body_or_404(c.props); });
    server.start();
    // Each case saves its own keyless configuration over the previous case's one.
    configure(server.root() + c.prefix, c.model);
    EXPECT_EQ(test::call_ok("own_model_window"), c.expected);
    EXPECT_EQ(paths(server), c.asked);
  }
}

// Only the model list request carries the key. The running-model answer breaks mid-body and is
// treated as no answer, so properties supply 4096.
TEST_F(WindowTest, KeyGoesToTheModelListOnly) {
  ModelServer server;
  server.route("GET", "/v1/models", [](const ModelRequest&) { return json_reply("{}", 404); });
  server.route("GET", "/api/ps", [](const ModelRequest&) {
    ModelReply r;
    r.pieces = {"{\"models\":"};
    r.after = ModelReply::After::Break;  // lost mid-answer: like no answer
    return r;
  });
  server.route("GET", "/props", [](const ModelRequest&) {
    return json_reply(R"({"default_generation_settings":{"n_ctx":4096}})");
  });
  server.start();
  configure(server.base(), "m", "sk-window");
  EXPECT_EQ(test::call_ok("own_model_window"), 4096);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk-window");
  EXPECT_EQ(seen[1].authorization, std::nullopt);
  EXPECT_EQ(seen[2].authorization, std::nullopt);
}

TEST_F(WindowTest, NothingConfiguredAndKeysOfOtherAddresses) {
  // With nothing configured the window is null, and no server is asked.
  EXPECT_EQ(test::call_ok("own_model_window"), nullptr);

  // A key bound to another address is not sent, and is no reason to refuse.
  ModelServer server;
  server.route("GET", "/v1/models", [](const ModelRequest&) {
    return json_reply(R"({"data":[{"id":"m","max_model_len":100}]})");
  });
  server.start();
  configure(server.base(), "m");
  // The stored key entry is bound to a different base than the configured one, so it is neither
  // sent nor grounds to refuse.
  core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY,
                          R"({"base_url":"http://192.0.2.1/v1","key":"sk-other"})");
  EXPECT_EQ(test::call_ok("own_model_window"), 100);
  EXPECT_EQ(server.requests().at(0).authorization, std::nullopt);

  // A stored key that may not travel to the configured address fails the command.
  std::filesystem::create_directories(app_.app_dir());
  // The configuration is written directly to point at the plain-http remote base the key is bound
  // to. The key would then have to travel there, so the command fails.
  test::write_file(app_.app_dir() / "own-model.json",
                   R"({"base_url":"http://192.0.2.1/v1","model":"m"})");
  EXPECT_EQ(test::call_error("own_model_window"),
            "Orvu will not send a key over http:// to another computer, where anyone on the "
            "network could read it. Use https://, or leave the key empty.");
}

}  // namespace
}  // namespace orvu::ownmodel::testing
