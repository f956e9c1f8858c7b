// The HTTP transport against stand-in servers on 127.0.0.1: the address sent is the one the URL
// reader read, a body read whole is capped, redirects follow the policy, a transfer can be
// cancelled while it waits.
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/model_server.hpp"

namespace orvu::core::http {
namespace {

using namespace std::chrono_literals;
using test::ModelReply;
using test::ModelRequest;
using test::ModelServer;

// A plain-text reply with the given body and status, 200 unless told otherwise.
ModelReply text_reply(std::string body, int status = 200) {
  ModelReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

// The test servers listen on plain http, so this policy allows http as well as https, with a 60
// second overall limit.
Policy plain_http() {
  Policy p;
  p.protocols = "http,https";
  p.total_timeout = 60s;
  return p;
}

std::string host_port(const ModelServer& s) {
  return "127.0.0.1:" + std::to_string(s.port());
}

TEST(HttpTransport, SendsToTheAddressTheUrlReaderRead) {
  // libcurl alone reads "127.0.0.1:P\" as user information and connects to the second server.
  ModelServer checked, other;
  for (ModelServer* s : {&checked, &other}) {
    s->route("GET", "/.*", [](const ModelRequest&) { return text_reply("ok"); });
    s->start();
  }
  const std::string url = "http://" + host_port(checked) + "\\@" + host_port(other) + "/v1/models";
  auto outcome = exchange(plain_http(), Request{"GET", url, {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<Response>(outcome));
  EXPECT_EQ(std::get<Response>(outcome).body, "ok");
  EXPECT_TRUE(other.requests().empty());
  auto seen = checked.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/@" + host_port(other) + "/v1/models");
}

// Each request below must fail at Setup, before any connection is made. The flaws are a space in
// the host, an octet of 256, text with no scheme, CR LF in a header value, a newline in a header
// name, and a colon in a header name.
TEST(HttpTransport, RefusesWhatCannotBeSentAsWritten) {
  ModelServer server;
  server.route("GET", "/.*", [](const ModelRequest&) { return text_reply("ok"); });
  server.start();
  const std::string good = server.root() + "/x";
  struct Case {
    Request request;
  } cases[] = {
      {{"GET", "http://exa mple/x", {}, std::nullopt}},
      {{"GET", "http://256.0.0.1/x", {}, std::nullopt}},
      {{"GET", "not an address", {}, std::nullopt}},
      {{"GET", good, {{"X-Key", "a\r\nX-Other: b"}}, std::nullopt}},
      {{"GET", good, {{"X-Key\nX", "a"}}, std::nullopt}},
      {{"GET", good, {{"X-Key: a", "b"}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto outcome = exchange(plain_http(), c.request);
    ASSERT_TRUE(std::holds_alternative<Failure>(outcome)) << c.request.url;
    EXPECT_EQ(std::get<Failure>(outcome).kind, Failure::Kind::Setup);
  }
  EXPECT_TRUE(server.requests().empty());

  Policy https_only = plain_http();
  https_only.protocols = "https";
  // An https-only policy refuses the plain http URL, and the server still records no request.
  auto outcome = exchange(https_only, Request{"GET", good, {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  EXPECT_TRUE(server.requests().empty());
}

// A cap of 1000 lets exactly 1000 bytes through. A cap of 999 fails with TooLarge, both for that
// body and for an endless reply sent in 64 pieces of 64 KiB.
TEST(HttpTransport, CapsABodyReadWhole) {
  ModelServer server;
  server.route("GET", "/fits",
               [](const ModelRequest&) { return text_reply(std::string(1000, 'x')); });
  server.route("GET", "/endless", [](const ModelRequest&) {
    ModelReply r;
    r.pieces.assign(64, std::string(64 * 1024, 'x'));
    return r;
  });
  server.start();
  Policy capped = plain_http();
  capped.max_body = 1000;
  auto fits = exchange(capped, Request{"GET", server.root() + "/fits", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<Response>(fits));
  EXPECT_EQ(std::get<Response>(fits).body.size(), 1000u);

  capped.max_body = 999;
  for (const char* path : {"/fits", "/endless"}) {
    auto over = exchange(capped, Request{"GET", server.root() + path, {}, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<Failure>(over)) << path;
    EXPECT_EQ(std::get<Failure>(over).kind, Failure::Kind::TooLarge);
  }
}

// With the default policy the 302 is returned as is, and its Location header can be found under
// the lowercase name.
TEST(HttpTransport, RedirectsAsThePolicySays) {
  ModelServer server;
  const std::string target = "/target";
  server.route("GET", "/moved", [&server, target](const ModelRequest&) {
    ModelReply r = text_reply("", 302);
    r.headers = {{"Location", server.root() + target}};
    return r;
  });
  server.route("GET", target, [](const ModelRequest&) { return text_reply("arrived"); });
  server.start();

  auto kept = exchange(plain_http(), Request{"GET", server.root() + "/moved", {}, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<Response>(kept));
  EXPECT_EQ(std::get<Response>(kept).status, 302);
  ASSERT_NE(std::get<Response>(kept).header("location"), nullptr);
  EXPECT_EQ(*std::get<Response>(kept).header("location"), server.root() + target);

  // Followed only to https: the plain http target is never asked.
  Policy follow = plain_http();
  // With HttpsOnly, the redirect to a plain http target makes the exchange fail, and no request
  // for the target reaches the server.
  follow.redirects = Redirects::HttpsOnly;
  auto refused = exchange(follow, Request{"GET", server.root() + "/moved", {}, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<Failure>(refused));
  for (const auto& r : server.requests()) EXPECT_NE(r.path, target);
}

// The head is held back for 120 s. A second thread waits until the server has seen the request and
// then fires the cancel, so wait_head must return Cancelled while the head is still pending.
TEST(HttpTransport, ACancelEndsTheWaitForTheHead) {
  ModelServer server;
  server.route("GET", "/slow", [](const ModelRequest&) {
    ModelReply r = text_reply("late");
    r.head_delay = 120s;
    return r;
  });
  server.start();
  auto cancel = std::make_shared<CancelSignal>();
  std::thread firer([&] {
    if (server.wait_requests(1, 60s)) cancel->fire();
  });
  Policy policy = plain_http();
  policy.total_timeout = 0ms;
  Transfer transfer(policy, Request{"GET", server.root() + "/slow", {}, std::nullopt}, cancel);
  auto head = transfer.wait_head();
  // The thread is joined before the check, so it has finished using the server and the signal
  // before they go out of scope.
  firer.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(head));
}

}  // namespace
}  // namespace orvu::core::http
