// run_command with the real /bin/bash: argument rules, the log's exact bytes, the tails, the
// 10 MiB cap, and process trees that are ended whole, whatever their processes do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sandbox/run_command.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Processes whose command line holds the marker (a number no other test uses).
int processes_with(const std::string& marker) {
  // /proc/<pid>/cmdline separates arguments with NULs, which are turned into spaces here. Lines
  // holding "bash -c" are skipped, so the shell that launched the marker is not counted. A process
  // that exits during the scan reads as empty and is not counted either.
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), {});
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find(marker) != std::string::npos && line.find("bash -c") == std::string::npos)
      ++found;
  }
  return found;
}

class RunCommandTest : public ::testing::Test {
 protected:
  // Calls the command through the app's command layer and expects it to succeed. A null timeout
  // means the default.
  json run(const std::string& command, const std::string& cwd = "", json timeout = nullptr,
           const std::string& run_id = "r1") {
    return test::call_ok(
        "run_command",
        {{"args",
          {{"cwd", cwd}, {"command", command}, {"timeout_secs", timeout}, {"run_id", run_id}}}});
  }
  fs::path workspace() const { return app_.app_dir() / "workspace"; }
  // A log path for the root folder starts with "/". The slash is stripped because joining an
  // absolute path would replace workspace().
  std::string log_of(const std::string& relative) const {
    std::string path = relative.starts_with('/') ? relative.substr(1) : relative;
    return test::read_file(workspace() / path);
  }

  test::TempAppData app_{test::Database::NotPrepared};
};

TEST(RunCommandRules, TimeoutsAreClamped) {
  // No timeout gives 120 s, 0 is raised to 1 s, and 601 is capped at 600 s.
  EXPECT_EQ(clamp_run_timeout(std::nullopt), 120u);
  EXPECT_EQ(clamp_run_timeout(0), 1u);
  EXPECT_EQ(clamp_run_timeout(600), 600u);
  EXPECT_EQ(clamp_run_timeout(601), 600u);
}

TEST_F(RunCommandTest, RefusesBadArguments) {
  struct Case {
    json args;
    std::string error;
  };
  auto args = [](std::string cwd, std::string command, std::string run_id) {
    return json{{"cwd", cwd}, {"command", command}, {"run_id", run_id}};
  };
  const std::vector<Case> cases = {
      {args("", "true", "a_b"), "run_id must be letters, digits and dashes"},
      {args("", "true", "a.b"), "run_id must be letters, digits and dashes"},
      {args("", "true", "a/b"), "run_id must be letters, digits and dashes"},
      {args("", "true", "a b"), "run_id must be letters, digits and dashes"},
      {args("", "true", "\xc3\xa9"), "run_id must be letters, digits and dashes"},
      {args("", " \t\n ", "a"), "command is empty"},
      {args("../x", "true", "a"), "Invalid path: contains '..'"},
      {args("a/../../b", "true", "a"), "Invalid path: contains '..'"},
      {json{{"cwd", ""}, {"command", "true"}}, "missing field `run_id`"},
      {json{{"cwd", ""}, {"command", 5}, {"run_id", "a"}}, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::string error = test::call_error("run_command", {{"args", c.args}});
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // "a/../../b" must not create a folder outside the workspace.
  EXPECT_FALSE(fs::exists(app_.root() / "b"));
}

TEST_F(RunCommandTest, LogHoldsHeaderOutputAndFooterExactly) {
  json r =
      run("  printf '%s|%s|%s|' \"$ORVU_WORKSPACE\" \"$PYTHONUNBUFFERED\" \"$PWD\"; cat; exit 7",
          "sub//", 5, "Run-1");
  const std::string folder = (workspace() / "sub//").string();
  EXPECT_EQ(r["exit_code"], 7);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["log_path"], "sub/.orvu/runs/Run-1.log");
  const std::string out = folder + "|1|" + (workspace() / "sub").string() + "|";
  EXPECT_EQ(r["stdout_tail"], out);
  EXPECT_EQ(r["stdout_bytes"], out.size());
  EXPECT_EQ(r["stderr_tail"], "");
  // The header copies the command verbatim after "$ ", then the folder, a blank line, the output,
  // a newline and the exit footer. The footer's duration is taken from the result.
  std::string expected =
      "$   printf '%s|%s|%s|' \"$ORVU_WORKSPACE\" \"$PYTHONUNBUFFERED\" \"$PWD\"; "
      "cat; exit 7\n[cwd " +
      folder + "]\n\n" + out + "\n[exit Some(7) after " +
      std::to_string(r["duration_ms"].get<std::uint64_t>()) + " ms]\n";
  EXPECT_EQ(log_of(r["log_path"]), expected);

  // The root as the folder, and an empty run id naming the file ".log"; a rerun truncates.
  json root = run("echo hi", "", nullptr, "");
  // An empty run id passes the id rule and names the file ".log". The second run must truncate it,
  // so "hi" disappears.
  EXPECT_EQ(root["log_path"], "/.orvu/runs/.log");
  EXPECT_TRUE(fs::is_regular_file(workspace() / ".orvu" / "runs" / ".log"));
  run("true", "", nullptr, "");
  EXPECT_EQ(log_of("/.orvu/runs/.log").find("hi"), std::string::npos);
}

// A link where the log folder belongs leads the log nowhere: the call fails before the command
// runs, and nothing appears where the link points.
TEST_F(RunCommandTest, LogFolderIsNeverReachedThroughALink) {
  // Both the root's .orvu and sub's .orvu/runs are links to outside folders. For each folder the
  // call must fail with the loop error before "touch ran" runs, and outside must keep only its
  // empty runs folder.
  const fs::path outside = app_.root() / "outside";
  fs::create_directories(outside / "runs");
  fs::create_directories(workspace() / "sub" / ".orvu");
  fs::create_symlink(outside, workspace() / ".orvu");
  fs::create_symlink(outside / "runs", workspace() / "sub" / ".orvu" / "runs");
  for (const std::string cwd : {"", "sub"}) {
    SCOPED_TRACE(cwd);
    json args = {{"cwd", cwd}, {"command", "touch ran"}, {"run_id", "r1"}};
    std::string error = test::call_error("run_command", {{"args", args}});
    EXPECT_NE(error.find("Too many levels of symbolic links"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(workspace() / cwd / "ran"));
  }
  EXPECT_TRUE(fs::is_empty(outside / "runs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
}

TEST_F(RunCommandTest, TailsKeepTheLastBytesAndCountEverything) {
  // Exactly 20480 bytes fit in the tail, so no marker is added.
  json exact = run("head -c 20480 /dev/zero | tr '\\0' a");
  EXPECT_EQ(exact["stdout_bytes"], 20480);
  EXPECT_EQ(exact["stdout_tail"], std::string(20480, 'a'));

  json more = run("head -c 29000 /dev/zero | tr '\\0' a; printf 0123456789");
  EXPECT_EQ(more["stdout_bytes"], 29010);
  // 29010 bytes leave the last 20480: 20470 'a' followed by the 10 digits, after the marker.
  EXPECT_EQ(more["stdout_tail"], "[... earlier output omitted, 29010 bytes total ...]\n" +
                                     std::string(20470, 'a') + "0123456789");

  // The cut splits a two-byte character: the tail starts at the next character, and the
  // characters after it stay, ASCII or not.
  json split =
      run("for i in $(seq 15000); do printf '\\xc3\\xa9'; done; printf x; "
          "head -c 9000 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ(split["stdout_bytes"], 30001);
  // The last 20480 of 30001 bytes are 'x' plus 20479 bytes of pairs. The odd count cuts one pair
  // in half, so 10239 whole pairs remain.
  std::string kept;
  for (int i = 0; i < 10239; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(split["stdout_tail"],
            "[... earlier output omitted, 30001 bytes total ...]\n" + kept + "x");
  EXPECT_EQ(split["stderr_bytes"], 9000);
  json no_ascii = run("for i in $(seq 15000); do printf '\\xc3\\xa9'; done");
  // With 30000 bytes the cut falls between pairs, so 10240 whole pairs remain.
  EXPECT_EQ(no_ascii["stdout_tail"],
            "[... earlier output omitted, 30000 bytes total ...]\n" + kept + "\xc3\xa9");
  // The stderr tail is shorter: 8192 of the 9000 bytes.
  EXPECT_EQ(split["stderr_tail"],
            "[... earlier output omitted, 9000 bytes total ...]\n" + std::string(8192, 'e'));
}

TEST_F(RunCommandTest, LogIsCappedAtTenMegabytes) {
  // 11,000,000 bytes exceed LOG_LIMIT. stderr's "tail\n" is still counted as 5 bytes.
  json r = run("head -c 11000000 /dev/zero; echo tail >&2");
  EXPECT_EQ(r["stdout_bytes"], 11000000);
  EXPECT_EQ(r["stderr_bytes"], 5);
  std::string log = log_of(r["log_path"]);
  const std::string marker = "\n[log capped at 10 MB]\n";
  size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The marker lands within the last read chunk before the limit, appears only once, and the exit
  // footer still follows it.
  EXPECT_LE(at, LOG_LIMIT);
  EXPECT_GT(at, LOG_LIMIT - READ_CHUNK);
  EXPECT_EQ(log.find(marker, at + 1), std::string::npos);
  EXPECT_TRUE(log.substr(at + marker.size()).starts_with("\n[exit Some(0) after "));
}

TEST_F(RunCommandTest, TimeOutKillsTheWholeTree) {
  auto started = std::chrono::steady_clock::now();
  // Timeout 0 clamps to 1 s. The tree holds a background sleep, a setsid one and one in a
  // subshell, and each sleep number is unique, so processes_with matches only these.
  json r = run("sleep 3171 & setsid sleep 3172 & (sleep 3173 &); echo started; sleep 3174", "", 0);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_GE(r["duration_ms"], 1000);
  EXPECT_LT(took, test::scaled(std::chrono::seconds(5)));
  EXPECT_EQ(r["stdout_tail"], "started\n");
  std::string log = log_of(r["log_path"]);
  EXPECT_TRUE(log.ends_with("started\n\n[killed after 1 s timeout]\n")) << log;
  for (const char* marker : {"sleep 3171", "sleep 3172", "sleep 3173", "sleep 3174"})
    EXPECT_EQ(processes_with(marker), 0) << marker;
}

TEST_F(RunCommandTest, DescendantsEndWithTheCall) {
  // One keeps the pipes open after the shell has exited: it gets the grace period, then goes.
  auto started = std::chrono::steady_clock::now();
  // The setsid sleep keeps stdout open after the shell exits. The call waits about 2 s (at least
  // 1900 ms) and then kills it, while the exit code stays the shell's 0.
  json held = run("setsid sleep 3175 & echo done", "", 30);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(held["exit_code"], 0);
  EXPECT_EQ(held["timed_out"], false);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, test::scaled(std::chrono::seconds(6)));
  EXPECT_EQ(processes_with("sleep 3175"), 0);

  // Background work without the pipes does not hold the call, and does not outlive it.
  started = std::chrono::steady_clock::now();
  // Every background sleep sends its output to /dev/null, so the call returns without the grace
  // wait and the sleeps are still killed.
  json detached =
      run("setsid sleep 3176 >/dev/null 2>&1 & for i in 1 2 3 4 5 6 7 8; do sleep 3177 >/dev/null "
          "2>&1 & done; echo ok",
          "", 30);
  took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(detached["stdout_tail"], "ok\n");
  EXPECT_LT(took, test::scaled(std::chrono::milliseconds(1900)));  // no grace period waited
  EXPECT_EQ(processes_with("sleep 3176"), 0);
  EXPECT_EQ(processes_with("sleep 3177"), 0);
}

// A command that kills or stops the process standing between it and the program must not leave
// its processes behind.
TEST_F(RunCommandTest, ACommandCannotTakeItsSupervisorAway) {
  // Without a PID namespace the test is skipped. For each signal sent to $PPID the command must
  // still finish, and both of its sleeps must be gone afterwards.
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this system lets the program make no PID namespace";
  for (const char* attack : {"kill -9 $PPID", "kill -STOP $PPID"}) {
    SCOPED_TRACE(attack);
    json r =
        run(std::string("sleep 3181 & setsid sleep 3182 & ") + attack + "; echo after", "", 30);
    EXPECT_EQ(r["exit_code"], 0);
    EXPECT_EQ(r["stdout_tail"], "after\n");
    EXPECT_EQ(processes_with("sleep 3181"), 0);
    EXPECT_EQ(processes_with("sleep 3182"), 0);
  }
}

TEST_F(RunCommandTest, ChattyCommandStaysBounded) {
  // 50,000,000 bytes of output are all counted. The tail is the marker plus STDOUT_TAIL bytes, and
  // the log stays within LOG_LIMIT plus room for the cap marker and footer.
  json r = run("yes 0123456789abcdef | head -c 50000000", "", 60);
  EXPECT_EQ(r["stdout_bytes"], 50000000);
  EXPECT_EQ(
      r["stdout_tail"].get<std::string>().size(),
      std::string("[... earlier output omitted, 50000000 bytes total ...]\n").size() + STDOUT_TAIL);
  EXPECT_LE(fs::file_size(workspace() / ".orvu" / "runs" / "r1.log"), LOG_LIMIT + 100);
}

}  // namespace
}  // namespace orvu::sandbox
