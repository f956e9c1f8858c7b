// The Python runner with a fake shell playing the runner page: job checks, the report channel,
// time-outs, stops, the runner kept in advance, and the navigation rule of runner windows.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "fake_shell.hpp"
#include "sandbox/internal/url.hpp"
#include "sandbox/runner.hpp"
#include "support/time_scale.hpp"

namespace orvu::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the address the fake page navigates to when it hands something to the runner: the value,
// usually JSON, is percent-encoded into the r parameter so braces and quotes survive. The
// navigation rule below refuses this address, and navigate() returns false for reports.
std::string report_url(const std::string& value) {
  return "https://runner-report.invalid/report?r=" + internal::encode_uri_component(value);
}

// Ready makes the page report readiness as soon as its window is created, Fatal makes it report a
// start failure carrying "boom", and Silent sends nothing, so the runner gives up on its own.
enum class Start { Ready, Fatal, Silent };
// Echo answers each job at once, Never leaves it unanswered (used for time-outs, stops and reports
// the test sends itself), and Slow answers after 150 ms so that a second job can queue behind the
// first.
enum class Reply { Echo, Never, Slow };

// How the fake page behaves; shared with the shell's hooks, which may outlive the test body.
struct Page {
  std::atomic<Start> start{Start::Ready};
  std::atomic<Reply> reply{Reply::Echo};
  // When false, the page ignores the liveness probe, so a prepared runner looks dead.
  std::atomic<bool> alive{true};
  // Returned by the runner's installed check; when false, jobs are refused before any window
  // opens.
  std::atomic<bool> installed{true};
};

// The hooks capture the shared Page by value, so they stay valid even if the shell calls them
// after the test body has ended.
std::shared_ptr<test::FakeShell> page_shell(std::shared_ptr<Page> page) {
  auto shell = std::make_shared<test::FakeShell>();
  shell->on_create = [page](test::FakeShell& s, const std::string& label, const std::string&) {
    // Plays the page's start report on window creation; Silent matches neither branch.
    if (page->start == Start::Ready) s.navigate(label, report_url(R"({"ready":true})"));
    if (page->start == Start::Fatal) s.navigate(label, report_url(R"({"fatal":"boom"})"));
  };
  shell->on_script = [page](test::FakeShell& s, const std::string& label,
                            const std::string& script) {
    // The liveness probe is a script of the form location.replace("X"); a live page answers by
    // navigating to X, which is cut out by dropping the prefix and the final two characters.
    const std::string probe = "location.replace(\"";
    if (script.starts_with(probe)) {
      if (page->alive)
        s.navigate(label, script.substr(probe.size(), script.size() - probe.size() - 2));
      return;
    }
    // A job arrives as window.__orvuRun(<job JSON>); dropping the prefix and the closing
    // parenthesis leaves the JSON. Any other script is ignored.
    const std::string call = "window.__orvuRun(";
    if (!script.starts_with(call)) return;
    json job = json::parse(script.substr(call.size(), script.size() - call.size() - 1));
    if (page->reply == Reply::Never) return;
    if (page->reply == Reply::Slow) std::this_thread::sleep_for(150ms);
    // The answer echoes the token the runner put into the job and returns the job's code as
    // stdout, so tests can check both the code and the token the runner chose.
    s.navigate(label, report_url(json{{"token", job["token"]}, {"stdout", job["code"]}}.dump()));
  };
  return shell;
}

class RunnerTest : public ::testing::Test {
 protected:
  // Wraps bare code into the smallest valid job and returns the runner's answer text.
  std::string run(const std::string& code, std::uint64_t timeout = 5000,
                  std::optional<std::string> owner = std::nullopt) {
    return runner.run(json{{"code", code}}.dump(), timeout, owner);
  }
  // Expects the job to be refused with an AppError and returns its display text; if the job runs
  // instead, it records a failure and returns an empty string.
  std::string run_error(const std::string& job, std::uint64_t timeout = 5000,
                        std::optional<std::string> owner = std::nullopt) {
    try {
      runner.run(job, timeout, owner);
    } catch (const AppError& e) {
      return e.display();
    }
    ADD_FAILURE() << "the job ran";
    return {};
  }

  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<test::FakeShell> shell = page_shell(page);
  // The shell lambda returns a raw pointer, but it holds its own shared_ptr copy, so the shell
  // outlives the runner's calls. The installed check reads the page flag on each call.
  PythonRunner runner{RunnerDeps{[s = shell] { return s.get(); },
                                 [p = page] { return p->installed.load(); },
                                 RunnerTimes{2000ms, 1000ms, 1500ms}}};
};

// Each malformed job must be refused by its checks alone; the check after the loop confirms that
// no window was ever created.
TEST_F(RunnerTest, JobsAreCheckedBeforeAnyRunnerIsTouched) {
  const std::string bad_file =
      "an input file name may not be a path, hidden, longer than 255 bytes, or hold control "
      "characters";
  auto with_file = [](json file) {
    return json{{"code", "1"}, {"files", json::array({file})}}.dump();
  };
  // Each case pairs a job text with the start of the expected error. Nesting 200 arrays deep is
  // refused like broken JSON, and a file entry that is not an object, or has a missing, hidden,
  // slashed, empty, 256-byte or control-character name, fails the file-name check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "not a job: "},
      {"[1]", "a job needs code"},
      {R"({"code": 1})", "a job needs code"},
      {R"({"files": []})", "a job needs code"},
      {std::string(200, '[') + std::string(200, ']'), "not a job: "},
      {with_file(json{{"data", ""}}), bad_file},
      {with_file(json("a.txt")), bad_file},
      {with_file(json{{"name", ".hidden"}}), bad_file},
      {with_file(json{{"name", "a/b"}}), bad_file},
      {with_file(json{{"name", "a\\b"}}), bad_file},
      {with_file(json{{"name", ""}}), bad_file},
      {with_file(json{{"name", std::string(256, 'n')}}), bad_file},
      {with_file(json{{"name", "tab\there"}}), bad_file},
      {with_file(json{{"name", "c1\xc2\x85"}}), bad_file},
  };
  for (const auto& [job, error] : cases) {
    SCOPED_TRACE(job.substr(0, 80));
    EXPECT_TRUE(run_error(job).starts_with(error));
  }
  // The missing-runtime refusal also comes before any window is created.
  page->installed = false;
  EXPECT_EQ(run_error(R"({"code":"1"})"), "the Python runtime is not downloaded yet");
  EXPECT_TRUE(shell->created().empty());

  // What passes: a name of 255 bytes, ":" and blanks, files that are not an array.
  page->installed = true;
  // 255 bytes is the longest name allowed, one byte under the refused case above.
  EXPECT_NO_THROW(runner.run(with_file(json{{"name", std::string(255, 'n')}}), 5000, {}));
  EXPECT_NO_THROW(runner.run(with_file(json{{"name", "a b:c"}}), 5000, {}));
  // When files is not an array, no name check applies, so even an absolute path passes.
  EXPECT_NO_THROW(runner.run(R"({"code":"1","files":{"name":"/etc/x"}})", 5000, {}));
}

TEST_F(RunnerTest, ReportComesBackUnderAFreshTokenAndTheNextRunnerIsKept) {
  // The job brings its own token and an extra key; the answer shows that the runner replaced the
  // token and passed the other keys through.
  std::string answer = runner.run(json{{"code", "a\u2028b"}, {"token", "mine"}, {"x", 1}}.dump(),
                                  5000, std::nullopt);
  json report = json::parse(answer);
  EXPECT_EQ(report["stdout"], "a\u2028b");
  std::string token = report["token"];
  EXPECT_NE(token, "mine");
  // The fresh token is 36 characters long, and it differs from the one the job brought.
  EXPECT_EQ(token.size(), 36u);
  // The script carries the job with U+2028 escaped and the other keys unchanged.
  auto scripts = shell->scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, "python-run-1");
  // The raw string holds the six-character escape, so the script carries U+2028 escaped rather
  // than raw.
  EXPECT_NE(scripts[0].second.find(R"(a\u2028b)"), std::string::npos);
  EXPECT_NE(scripts[0].second.find(R"("x":1)"), std::string::npos);
  auto window = shell->window("python-run-1");
  EXPECT_FALSE(window.has_value());  // destroyed after its job
  // After the first job, a second window is prepared in the background, so the test waits for it
  // rather than expecting it at once.
  EXPECT_TRUE(test::wait_until([&] { return shell->window("python-run-2").has_value(); }));
  auto prepared = shell->window("python-run-2");
  EXPECT_EQ(prepared->url, "pyodide://localhost/host.html");
  EXPECT_EQ(prepared->options.title, "Orvu calculations");
  EXPECT_EQ(prepared->options.width, 900);
  EXPECT_EQ(prepared->options.height, 700);

  // The next job takes the prepared runner after its liveness probe.
  json second = json::parse(run("2"));
  EXPECT_EQ(second["stdout"], "2");
  // Script 1 is the liveness probe sent to the prepared window, and script 2 is the job itself,
  // both in python-run-2.
  EXPECT_EQ(shell->scripts()[1].first, "python-run-2");
  EXPECT_EQ(shell->scripts()[2].first, "python-run-2");
  // A report for a job that is no longer waited for changes nothing.
  EXPECT_TRUE(test::wait_until([&] { return shell->window("python-run-3").has_value(); }));
  // Reuses the first job's token at the third, freshly prepared window; since no job waits under
  // that token, the report is refused and nothing else happens.
  EXPECT_FALSE(shell->navigate("python-run-3", report_url(json{{"token", token}}.dump())));
}

TEST_F(RunnerTest, PreparedRunnerThatDoesNotAnswerIsReplaced) {
  run("1");
  ASSERT_TRUE(test::wait_until([&] { return shell->window("python-run-2").has_value(); }));
  // With the probe ignored, the runner destroys the prepared python-run-2 and runs the job in a
  // new python-run-3.
  page->alive = false;
  EXPECT_EQ(json::parse(run("2"))["stdout"], "2");
  auto destroyed = shell->destroyed();
  EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), "python-run-2"), destroyed.end());
  EXPECT_EQ(shell->scripts().back().first, "python-run-3");
}

TEST_F(RunnerTest, SilentJobTimesOutAndItsRunnerGoes) {
  page->reply = Reply::Never;
  auto started = std::chrono::steady_clock::now();
  // A timeout of 0 is clamped to 1000 ms, so the wait lasts at least that long. A time-out is an
  // answer, not an exception, and the upper bound is scaled for slow machines.
  EXPECT_EQ(run("loop", 0), R"({"timed_out":true})");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, test::scaled(3000ms));
  // The window of the timed-out job is destroyed.
  EXPECT_FALSE(shell->window("python-run-1").has_value());
  EXPECT_EQ(clamp_job_timeout(0), 1000u);
  EXPECT_EQ(clamp_job_timeout(500000), 120000u);
}

TEST_F(RunnerTest, RuntimeThatFailsOrStaysSilentIsReported) {
  page->start = Start::Fatal;
  // A fatal start report becomes an error that carries the page's message.
  EXPECT_EQ(run_error(R"({"code":"1"})"), "the Python runtime did not start: boom");
  page->start = Start::Silent;
  EXPECT_EQ(run_error(R"({"code":"1"})"), "the Python runtime did not start within 45 s");
  // Both failed starts destroyed their windows; the label counter still advanced, so the next
  // window is python-run-3.
  EXPECT_EQ(shell->destroyed(), (std::vector<std::string>{"python-run-1", "python-run-2"}));
  shell->refuse_windows = true;
  // A refused window creation produces an error that names the label it tried.
  EXPECT_EQ(run_error(R"({"code":"1"})"), "could not create the window python-run-3");
}

// A report of exactly RUNNER_REPORT_LIMIT bytes comes back unchanged, while one byte more becomes
// an error. Since the page never answers, the test writes the report itself.
TEST_F(RunnerTest, ReportSizeLimit) {
  page->reply = Reply::Never;
  for (size_t size : {RUNNER_REPORT_LIMIT, RUNNER_REPORT_LIMIT + 1}) {
    SCOPED_TRACE(size);
    auto job =
        std::async(std::launch::async, [&] { return runner.run(R"({"code":"1"})", 5000, {}); });
    std::string label;
    // Waits until the newest job script has been injected and its window exists. The number of job
    // scripts seen so far tells the rounds apart: one in the first round and two in the second.
    ASSERT_TRUE(test::wait_until([&] {
      auto scripts = shell->scripts();
      if (scripts.empty() || !scripts.back().second.starts_with("window.__orvuRun(")) return false;
      label = scripts.back().first;
      return shell->window(label).has_value() &&
             std::count_if(scripts.begin(), scripts.end(), [](auto& s) {
               return s.second.starts_with("window.__orvuRun(");
             }) == (size == RUNNER_REPORT_LIMIT ? 1 : 2);
    }));
    std::string script = shell->scripts().back().second;
    // 17 is the length of "window.__orvuRun(", and 18 also drops the closing parenthesis, leaving
    // the job JSON with the runner's token.
    json sent = json::parse(script.substr(17, script.size() - 18));
    std::string head = R"({"token":")" + sent["token"].get<std::string>() + R"(","pad":")";
    // The padding fills the value to exactly size bytes: head, then size - head.size() - 2 letters
    // p, then the two closing characters "}.
    std::string value = head + std::string(size - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(value.size(), size);
    EXPECT_FALSE(shell->navigate(label, report_url(value)));
    if (size == RUNNER_REPORT_LIMIT) {
      EXPECT_EQ(job.get(), value);
    } else {
      try {
        job.get();
        ADD_FAILURE() << "the job succeeded";
      } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "the calculation returned more than a report can carry");
      }
    }
  }
}

TEST_F(RunnerTest, StopsActOnTheCurrentJobOrMarkTheWaitingOne) {
  // No job has this owner, so there is nothing to stop.
  EXPECT_FALSE(runner.cancel("nobody"));

  page->reply = Reply::Never;
  auto current =
      std::async(std::launch::async, [&] { return run_error(R"({"code":"1"})", 5000, "a"); });
  ASSERT_TRUE(test::wait_until([&] { return !shell->scripts().empty(); }));
  auto queued =
      std::async(std::launch::async, [&] { return run_error(R"({"code":"2"})", 5000, "b"); });
  // Waiting for the runner: marked, once it waits.
  EXPECT_TRUE(test::wait_until([&] { return runner.cancel("b"); }));
  // The running job is stopped at once, and both jobs end with the same Stop message.
  EXPECT_TRUE(runner.cancel("a"));  // running: stopped at once
  EXPECT_EQ(current.get(), "stopped: the user pressed Stop");
  EXPECT_EQ(queued.get(), "stopped: the user pressed Stop");
  // The mark on the queued job was consumed when that job ended.
  EXPECT_FALSE(runner.cancel("b"));  // the mark went with the job

  // The stopped job left its runner prepared: the next job runs there.
  page->reply = Reply::Echo;
  EXPECT_EQ(json::parse(run("3"))["stdout"], "3");
  // Job "3" runs in python-run-2.
  EXPECT_EQ(shell->scripts().back().first, "python-run-2");
  // Owner "a" no longer has a job, so the stop finds nothing.
  EXPECT_FALSE(runner.cancel("a"));
}

TEST_F(RunnerTest, QueuedJobGoesFirstAndTheStalePreparationOpensNothing) {
  // A slow reply keeps the first job running long enough for the second to queue behind it.
  page->reply = Reply::Slow;
  auto first = std::async(std::launch::async, [&] { return run("1"); });
  ASSERT_TRUE(test::wait_until([&] { return !shell->scripts().empty(); }));
  auto second = std::async(std::launch::async, [&] { return run("2"); });
  EXPECT_EQ(json::parse(first.get())["stdout"], "1");
  EXPECT_EQ(json::parse(second.get())["stdout"], "2");
  // Runners: one per job, and one kept after the second; the first job's preparation found a
  // job finished meanwhile and opened none.
  ASSERT_TRUE(test::wait_until([&] { return shell->created().size() == 3; }));
  std::this_thread::sleep_for(test::scaled(100ms));
  EXPECT_EQ(shell->created().size(), 3u);
  // Kept for its idle time only.
  EXPECT_TRUE(test::wait_until([&] { return shell->window_labels().empty(); }, 5s));
}

TEST_F(RunnerTest, NavigationRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pyodide://localhost/host.html", true},
      {"pyodide://localhost/host.html?x=1#f", true},
      {"pyodide://localhost:9/host.html", true},
      {"pyodide://localhost/other.html", false},
      {"pyodide://elsewhere/host.html", false},
      {"https://localhost/host.html", false},
      {"blob:pyodide://localhost/1234", true},
      {"about:blank", true},
      {"https://example.com/", false},
      {"data:text/html,hi", false},
      {"https://runner-report.invalid/report?r=%7B%7D", false},
      {"https://RUNNER-REPORT.invalid/anything", false},
  };
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(runner.allows_navigation("python-run-1", url), allowed) << url;
}

}  // namespace
}  // namespace orvu::sandbox
