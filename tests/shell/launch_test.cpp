// A second launch of the real program while this process runs the desktop: it hands its
// command line over and exits 0; this instance's page receives the link when the rule admits it,
// and the log counts the arguments.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/log.hpp"
#include "shell/desktop_harness.hpp"
#include "support/process.hpp"

namespace orvu::test {
namespace {

using nlohmann::json;

class LaunchTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    log::set_capture([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      logged_.emplace_back(message);
    });
  }
  void TearDown() override {
    log::set_capture(nullptr);
    DesktopTest::TearDown();
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::find(logged_.begin(), logged_.end(), text) != logged_.end();
  }

  // Runs `orvu args...` while this process keeps its main loop turning.
  ProcessResult launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORVU_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = std::async(std::launch::async,
                           [argv] { return run_process(argv, "", {}, std::chrono::seconds(30)); });
    spin_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
               std::chrono::seconds(40));
    return done.get();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(LaunchTest, SecondLaunchHandsItsLinkToThePage) {
  start();
  JsResult listening = run_js(main_view(), R"(
    window.__links = [];
    const stop = window.__ORVU__.listen('deep-link://new-url', (e) => window.__links.push(e.payload));
    await stop.ready;
    return true;)");
  ASSERT_TRUE(listening.ok) << listening.error;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    json link;  // the payload the page receives, or null for none
  };
  const std::vector<Case> cases = {
      {"a link of our scheme", {"orvu://open/item-1"}, json::array({"orvu://open/item-1"})},
      {"a link of another scheme", {"https://example.org/x"}, nullptr},
      {"two arguments", {"orvu://open/a", "orvu://open/b"}, nullptr},
      {"a plain second start", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_js(main_view(), "window.__links = []; return true;").ok);
    ProcessResult second = launch(c.args);
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(second.out.empty()) << second.out;

    std::string line = fmt::format("second instance: {} argument(s)", c.args.size() + 1);
    ASSERT_TRUE(spin_until([&] { return logged(line); }, std::chrono::seconds(10))) << line;
    JsResult links;
    auto arrived = [&] {
      links = run_js(main_view(), "return window.__links;");
      return links.ok && !links.value.empty();
    };
    if (c.link.is_null()) {
      spin_for(std::chrono::milliseconds(200));  // room for a link that must not come
      arrived();
    } else {
      spin_until(arrived);
    }
    ASSERT_TRUE(links.ok) << links.error;
    if (c.link.is_null())
      EXPECT_EQ(links.value, json::array());
    else
      EXPECT_EQ(links.value, json::array({c.link}));
  }
  // The link of the first case is now the current one that the page can ask for.
  JsResult current = invoke(main_view(), "plugin:deep-link|get_current", json::object());
  ASSERT_TRUE(current.ok) << current.error;
  EXPECT_EQ(current.value, json::array({"orvu://open/item-1"}));
}

TEST_F(LaunchTest, ProgramEndsWhenTheDatabaseCannotBeSetUp) {
  // The app data folder's place is taken by a file, so the database cannot be opened.
  std::filesystem::create_directories(app_dir().parent_path());
  write_file(app_dir(), "not a folder");
  ProcessResult run = launch({});
  EXPECT_FALSE(run.timed_out);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("error while setting up the application: IO error: Not a directory"),
            std::string::npos)
      << run.err;
}

TEST_F(LaunchTest, LinkThatStartedTheProgramIsTheCurrentOne) {
  start({"orvu", "orvu://start/here"});
  JsResult current = invoke(main_view(), "plugin:deep-link|get_current", json::object());
  ASSERT_TRUE(current.ok) << current.error;
  EXPECT_EQ(current.value, json::array({"orvu://start/here"}));
}

}  // namespace
}  // namespace orvu::test
