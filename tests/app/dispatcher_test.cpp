/*
 * Checks the command table and the dispatcher that runs calls. Every name is listed once, lookups
 * match names exactly, and only data_dir and python_cancel answer synchronously. invoke_handler
 * refuses unknown names without answering them. Task commands run concurrently, and each answers
 * exactly once with its own result. A short call still gets answered while many long ones hold
 * their threads. A handler that throws std::bad_alloc turns into an error reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/dispatcher.hpp"
#include "app/registration.hpp"
#include "support/app_fixture.hpp"
#include "support/time_scale.hpp"

namespace orvu::app {
namespace {

TEST(CommandTable, KnowsEveryNameOnce) {
  // The set drops duplicates, so its size equals COMMAND_COUNT only if no name repeats.
  std::set<std::string_view> names;
  for (const auto& listed : core::COMMANDS) names.insert(listed.name);
  EXPECT_EQ(names.size(), core::COMMAND_COUNT);
  EXPECT_NE(core::find_command("ws_read_binary"), nullptr);
  // Lookup is exact, so the upper-case form of an existing name finds nothing.
  EXPECT_EQ(core::find_command("WS_READ"), nullptr);
  // Exactly the two brief commands answer on the caller's thread.
  std::set<std::string_view> synchronous;
  for (const auto& listed : core::COMMANDS)
    if (listed.mode == core::Mode::Synchronous) synchronous.insert(listed.name);
  EXPECT_EQ(synchronous, (std::set<std::string_view>{"data_dir", "python_cancel"}));
  EXPECT_NE(command_table().find("db_execute"), nullptr);
  EXPECT_EQ(command_table().find("db_execute")->mode, core::Mode::Task);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  // A case change, a trailing space and the empty name must all miss.
  for (const char* name : {"DB_EXECUTE", "db_execute ", "nope", ""}) {
    core::Call call;
    call.command = name;
    bool answered = false;
    call.respond = [&](core::Reply) { answered = true; };
    // A false return with respond never called means the caller, not the dispatcher, answers
    // unknown commands.
    EXPECT_FALSE(invoke_handler(std::move(call), nullptr)) << name;
    EXPECT_FALSE(answered);
  }
  // The name is kept verbatim, so the trailing space shows up as a double space in the text.
  EXPECT_EQ(core::not_found_text("db_execute "), "Command db_execute  not found");
}

TEST(Dispatcher, DataDirAnswersOnTheCallingThread) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_DATA_HOME", dir.path().string());
  core::Call call;
  call.command = "data_dir";
  std::optional<core::Reply> reply;
  call.respond = [&](core::Reply r) { reply = std::move(r); };
  ASSERT_TRUE(invoke_handler(std::move(call), nullptr));
  ASSERT_TRUE(reply.has_value());  // answered before invoke_handler returned
  EXPECT_TRUE(reply->ok);
  // With XDG_DATA_HOME set, data_dir is that folder plus com.orvu.app.
  EXPECT_EQ(reply->value, (dir.path() / "com.orvu.app").string());
}

TEST(Dispatcher, DataDirWithoutBaseFolder) {
  // With both XDG_DATA_HOME and HOME unset, no base folder can be found, and the call fails with
  // "unknown path".
  test::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  test::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(test::call_error("data_dir"), "unknown path");
}

TEST(Dispatcher, TasksRunConcurrentlyAndAnswerOnce) {
  test::TempAppData app;
  std::vector<std::future<core::Reply>> futures;
  std::atomic<int> answers{0};
  for (int i = 0; i < 20; ++i) {
    // The promise is shared so that it outlives the loop iteration, because respond may run later
    // on another thread.
    auto promise = std::make_shared<std::promise<core::Reply>>();
    futures.push_back(promise->get_future());
    core::Call call;
    call.command = "db_execute";
    // Each query binds ?1 to i, so a reply whose first cell is not i would mean replies were
    // crossed between calls.
    call.args = {{"args", {{"sql", "SELECT ?1"}, {"params", {i}}, {"method", "all"}}}};
    call.respond = [promise, &answers](core::Reply r) {
      answers++;
      promise->set_value(std::move(r));
    };
    ASSERT_TRUE(invoke_handler(std::move(call), nullptr));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(futures[i].wait_for(orvu::test::scaled(std::chrono::seconds(30))),
              std::future_status::ready);
    auto r = futures[i].get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value["rows"][0][0], i);
  }
  // respond ran exactly 20 times, so no call was answered twice.
  EXPECT_EQ(answers.load(), 20);
}

// Long commands hold their threads for as long as they run; a short call that comes after many
// of them still gets a thread of its own and answers while they are all still under way.
TEST(Dispatcher, AShortCallAnswersWhileManyLongOnesRun) {
  test::TempAppData app;
  // Sixty-four long calls, each one waiting on the release file.
  constexpr int LONG_CALLS = 64;
  const std::filesystem::path release = app.app_dir() / "workspace" / "release";
  std::atomic<int> long_answers{0};
  std::vector<std::future<core::Reply>> long_replies;
  for (int i = 0; i < LONG_CALLS; ++i) {
    auto promise = std::make_shared<std::promise<core::Reply>>();
    long_replies.push_back(promise->get_future());
    core::Call call;
    call.command = "run_command";
    // The loop polls for release, which the test later creates under the workspace folder. The 600
    // s timeout bounds each call if the file never appears.
    call.args = {{"args",
                  {{"cwd", ""},
                   {"command", "while [ ! -e release ]; do sleep 0.05; done"},
                   {"timeout_secs", 600},
                   {"run_id", "long-" + std::to_string(i)}}}};
    call.respond = [promise, &long_answers](core::Reply r) {
      long_answers++;
      promise->set_value(std::move(r));
    };
    ASSERT_TRUE(invoke_handler(std::move(call), nullptr));
  }
  auto promise = std::make_shared<std::promise<core::Reply>>();
  auto short_reply = promise->get_future();
  core::Call call;
  call.command = "db_execute";
  call.args = {
      {"args", {{"sql", "SELECT 1"}, {"params", nlohmann::json::array()}, {"method", "all"}}}};
  call.respond = [promise](core::Reply r) { promise->set_value(std::move(r)); };
  ASSERT_TRUE(invoke_handler(std::move(call), nullptr));

  const bool short_answered = short_reply.wait_for(orvu::test::scaled(std::chrono::seconds(300))) ==
                              std::future_status::ready;
  // Read before release exists; 0 proves the short call was answered while every long call was
  // still waiting.
  const int long_answered_first = long_answers.load();
  // Only now may the long ones end, whatever happened above.
  std::ofstream(release).put('x');
  // Assertions run only after the release file exists, so a failure cannot leave 64 shell loops
  // polling.
  ASSERT_TRUE(short_answered);
  EXPECT_EQ(long_answered_first, 0);
  EXPECT_TRUE(short_reply.get().ok);
  for (auto& reply : long_replies) {
    ASSERT_EQ(reply.wait_for(orvu::test::scaled(std::chrono::seconds(300))),
              std::future_status::ready);
    EXPECT_TRUE(reply.get().ok);
  }
}

// Running out of memory in a command answers that call; the process goes on.
TEST(Dispatcher, AnAllocationFailureAnswersTheCall) {
  core::Call call;
  call.command = "db_execute";
  std::optional<core::Reply> reply;
  call.respond = [&](core::Reply r) { reply = std::move(r); };
  // Calls answer_call directly with a handler that throws, which bypasses the command's real code.
  answer_call([](const core::CallArgs&,
                 core::CallContext&) -> nlohmann::ordered_json { throw std::bad_alloc(); },
              call, nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, OUT_OF_MEMORY_TEXT);
}

}  // namespace
}  // namespace orvu::app
