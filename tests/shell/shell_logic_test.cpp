// The shell's decisions that need no display: reading a page call, telling our own top frame from
// any other page, and the single-instance guard between two guards of one process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::gtk {
namespace {

using nlohmann::json;

// The nested args object holds "sql" twice, yet the call still parses. The duplicate is kept in
// arg_errors under the key "args" instead of refusing the call, so the command itself can report
// it.
TEST(PageCall, ReadsTheCallAndKeepsDuplicateArgumentsForTheCommand) {
  auto call = parse_page_call(
      R"({"id": 7, "cmd": "db_execute", "args": {"args": {"sql": "a", "sql": "b"}}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->cmd, "db_execute");
  EXPECT_EQ(call->arg_errors.at("args"), "duplicate field `sql`");

  // A call with no args member reads as an empty object and has no argument errors.
  auto plain = parse_page_call(R"({"id": 1, "cmd": "data_dir"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->args, json::object());
  EXPECT_TRUE(plain->arg_errors.empty());
}

// Each text must give no call: empty input, a non-object, a missing id or cmd, a cmd that is not a
// string, args given as an array, a cmd key written twice at the top level (unlike duplicates
// inside args) and text after the object.
TEST(PageCall, RefusesWhatIsNotACall) {
  for (const char* text :
       {"", "null", "[]", R"({"cmd": "x"})", R"({"id": 1})", R"({"id": 1, "cmd": 3})",
        R"({"id": 1, "cmd": "x", "args": []})", R"({"id": 1, "cmd": "x", "cmd": "y"})",
        R"({"id": 1, "cmd": "x"} trailing)"}) {
    // Streaming the text makes a failure name the input that was wrongly accepted.
    EXPECT_FALSE(parse_page_call(text).has_value()) << text;
  }
}

TEST(PageCall, OnlyOurOwnTopFrameCountsAsLocal) {
  struct Case {
    std::string origin;
    std::string view_uri;
    bool local;
  };
  const std::vector<Case> cases = {
      {"orvu-app://localhost", "orvu-app://localhost/index.html", true},
      {"orvu-app://localhost", "orvu-app://localhost/", true},
      {"orvu-app://localhost", "orvu-app://localhost", true},
      {"orvu-app://localhost", "orvu-app://localhost?x=1", true},
      // The page navigated elsewhere while the message was under way.
      {"orvu-app://localhost", "https://example.org/", false},
      {"https://example.org", "orvu-app://localhost/index.html", false},
      {"asset://localhost", "orvu-app://localhost/index.html", false},
      {"orvu-app://localhost.evil", "orvu-app://localhost.evil/index.html", false},
      {"orvu-app://localhost", "orvu-app://localhost.evil/index.html", false},
      {"null", "orvu-app://localhost/index.html", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_local_top_frame(c.origin, c.view_uri), c.local) << c.origin << " " << c.view_uri;
}

// channel_id accepts only an object whose __orvuChannel is a non-negative integer. A bare number,
// a negative or string value, another key, or null all give nothing.
TEST(PageCall, ChannelArgumentsAndEventNames) {
  EXPECT_EQ(channel_id(json{{"__orvuChannel", 4}}), 4u);
  for (const json& other : {json(4), json{{"__orvuChannel", -1}}, json{{"__orvuChannel", "4"}},
                            json{{"id", 4}}, json(nullptr)})
    EXPECT_FALSE(channel_id(other).has_value()) << other;

  // Letters, digits and the punctuation -, _, :, / pass as event names. Empty names, blanks,
  // quotes, parentheses, semicolons and non-ASCII bytes fail.
  for (const char* ok : {"deep-link://new-url", "sync-status", "a_b:c/d", "X1"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a'b", "a\"b", "a);alert(1", "\xc3\xa9"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(PageCall, RepliesReplaceTextThatIsNotUtf8) {
  // The byte 0xff is not valid UTF-8. The reply carries the UTF-8 bytes of U+FFFD, the replacement
  // character, in its place instead of the raw byte.
  EXPECT_NE(reply_text(3, false, "bad\xff").find("bad\xef\xbf\xbd"), std::string::npos);
}

// Inbox collects launch messages that a handler receives, possibly on another thread, so a test
// can wait for them in arrival order.
class Inbox {
 public:
  SingleInstance::Handler handler() {
    // The handler captures this, so the Inbox must outlive every guard given the handler. In the
    // tests it is declared before the guards, which makes that hold.
    return [this](LaunchMessage m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      // Notifying while still holding the lock wakes any wait() blocked on an empty queue.
      arrived_.notify_all();
    };
  }
  std::optional<LaunchMessage> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers messages that arrived before wait() began and spurious wakeups. On
    // time-out the result is empty rather than blocking forever.
    if (!arrived_.wait_for(lock, orvu::test::scaled(std::chrono::seconds(10)),
                           [&] { return !messages_.empty(); }))
      return std::nullopt;
    // The message is copied from the front before it is erased, so messages come out first in,
    // first out.
    LaunchMessage m = messages_.front();
    messages_.erase(messages_.begin());
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<LaunchMessage> messages_;
};

TEST(SingleInstanceGuard, LaterLaunchHandsOverToTheFirst) {
  test::TempDir dir;
  Inbox inbox;
  auto first = std::make_unique<SingleInstance>("/data/one", dir.path() / "run");
  ASSERT_TRUE(first->claim(inbox.handler()));
  // claim creates the run folder with mode 0700, so only the owner can reach what it holds.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second guard on the same data folder and run folder loses the claim. It then delivers its
  // message to the first guard's handler.
  SingleInstance second("/data/one", dir.path() / "run");
  EXPECT_FALSE(second.claim(inbox.handler()));
  // The link holds '&' and a non-ASCII byte pair, so the test checks that args and cwd cross
  // unchanged.
  LaunchMessage sent{{"/usr/bin/orvu", "orvu://x?a=1&b=\xc3\xa9"}, "/home/me"};
  ASSERT_TRUE(second.hand_over(sent, std::chrono::seconds(5)));
  auto received = inbox.wait();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->args, sent.args);
  EXPECT_EQ(received->cwd, sent.cwd);

  // Another data folder is another application.
  SingleInstance other("/data/two", dir.path() / "run");
  // The same run folder with a different data folder still claims, so the data folder takes part
  // in telling instances apart.
  EXPECT_TRUE(other.claim(inbox.handler()));

  // Once the first ends, its socket file is stale and the next launch becomes the first.
  first.reset();
  SingleInstance next("/data/one", dir.path() / "run");
  EXPECT_TRUE(next.claim(inbox.handler()));
  SingleInstance late("/data/one", dir.path() / "run");
  EXPECT_FALSE(late.claim(inbox.handler()));
  ASSERT_TRUE(late.hand_over({{"orvu"}, "/"}, std::chrono::seconds(5)));
  ASSERT_TRUE(inbox.wait().has_value());
}

TEST(SingleInstanceGuard, HandOverWithoutARunningInstanceFailsInTime) {
  test::TempDir dir;
  SingleInstance lone("/data/one", dir.path() / "run");
  auto start = std::chrono::steady_clock::now();
  // With nothing listening, hand_over gives false after its 300 ms budget. The 3 s bound is scaled
  // so a slow host does not fail the test.
  EXPECT_FALSE(lone.hand_over({{"orvu"}, "/"}, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::seconds(3)));
}

TEST(SingleInstanceGuard, TightensAFolderOthersCouldWriteInto) {
  test::TempDir dir;
  std::filesystem::path shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  // The folder starts writable by group and others. After claim, all group and other permission
  // bits are cleared.
  chmod(shared.c_str(), 0777);
  Inbox inbox;
  // Ours, so it is tightened rather than refused.
  SingleInstance guard("/data/one", shared);
  EXPECT_TRUE(guard.claim(inbox.handler()));
  struct stat st {};
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(SingleInstanceGuard, LaunchMessagesOnTheWire) {
  // The arguments include a newline and an empty string, and cwd holds a blank, so the encoding
  // must keep each of these intact.
  LaunchMessage m{{"orvu", "a\nb", ""}, "/x y"};
  auto back = decode_launch(encode_launch(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, m.args);
  EXPECT_EQ(back->cwd, m.cwd);
  EXPECT_EQ(encode_launch(m).find('\n'), std::string::npos);  // one line on the wire
  // Refused inputs: empty text, an object without fields, args that is not an array, an args
  // element that is not a string, and a cwd that is not a string.
  for (const char* bad : {"", "{}", R"({"args": "x", "cwd": "/"})", R"({"args": [1], "cwd": "/"})",
                          R"({"args": [], "cwd": 1})"})
    EXPECT_FALSE(decode_launch(bad).has_value()) << bad;
}

}  // namespace
}  // namespace orvu::gtk
