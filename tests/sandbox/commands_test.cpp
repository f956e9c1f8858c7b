// The sandbox's commands through the real dispatcher: their named arguments, the status
// record, and what they answer without a display.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sandbox/runtime_files.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Commands run through the real dispatcher, on an app data folder whose database is not prepared.
class SandboxCommands : public ::testing::Test {
 protected:
  test::TempAppData app{test::Database::NotPrepared};
};

// Arguments are checked in declared order and before the body. The first bad argument is the one
// named, and only fully valid arguments reach the body's own errors, such as the missing runtime.
TEST_F(SandboxCommands, ArgumentsAreCheckedBeforeTheBody) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"python_run", {{"timeoutMs", 1000}}, "invalid args `job` for command `python_run`"},
      {"python_run", {{"job", "{}"}}, "invalid args `timeoutMs` for command `python_run`"},
      {"python_run",
       {{"job", "{}"}, {"timeoutMs", -1}},
       "invalid args `timeoutMs` for command `python_run`"},
      {"python_run",
       {{"job", json::object()}, {"timeoutMs", 1}},
       "invalid args `job` for command `python_run`"},
      {"python_run",
       {{"job", "{}"}, {"timeoutMs", 1}, {"ownerId", 5}},
       "invalid args `ownerId` for command `python_run`"},
      {"python_cancel", json::object(), "invalid args `ownerId` for command `python_cancel`"},
      {"render_check_run",
       {{"fileName", "check-1.html"}, {"token", "t"}, {"width", "wide"}, {"timeoutMs", 1}},
       "invalid args `width` for command `render_check_run`"},
      {"render_check_run",
       {{"fileName", "check-1.html"}, {"token", "t"}, {"width", 800}},
       "invalid args `timeoutMs` for command `render_check_run`"},
      {"run_command", json::object(), "invalid args `args` for command `run_command`"},
      // Arguments in order, the body's own checks after.
      {"python_run", {{"job", "{}"}, {"timeoutMs", 1}}, "the Python runtime is not downloaded yet"},
      {"render_check_run",
       {{"fileName", "check-x.html"}, {"token", "t"}, {"width", 800}, {"timeoutMs", 1}},
       "not a check page: check-x.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    std::string error = test::call_error(c.command, c.args);
    // The check uses starts_with because messages may add detail after the named argument.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // Cancelling an owner with no job answers false rather than an error.
  EXPECT_EQ(test::call_ok("python_cancel", {{"ownerId", "nobody"}}), false);
}

// A fresh folder reports not installed, zero done bytes and the pinned total and version. An
// installed.json marker is enough for install to report installed.
TEST_F(SandboxCommands, StatusAndInstallOfAnInstalledRuntime) {
  json status = test::call_ok("python_runtime_status");
  EXPECT_EQ(status, (json{{"installed", false},
                          {"installing", false},
                          {"done_bytes", 0},
                          {"total_bytes", 49622187},
                          {"error", nullptr},
                          {"version", "314.0.7"}}));
  // Installed: nothing is fetched, even with the files gone.
  fs::path dir = app.app_dir() / "pyodide" / "314.0.7";
  test::write_file(dir / "installed.json", R"({"files":[],"version":"314.0.7"})");
  EXPECT_TRUE(python_runtime_installed());
  json installed = test::call_ok("python_runtime_install");
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["installing"], false);
  // A folder named like the marker is not one.
  fs::remove(dir / "installed.json");
  // A directory now stands at the marker's path.
  fs::create_directories(dir / "installed.json");
  EXPECT_FALSE(python_runtime_installed());

  // Without a shell that can open hidden windows, a job fails with the window's text.
  fs::remove(dir / "installed.json");
  test::write_file(dir / "installed.json", R"({"files":[],"version":"314.0.7"})");
  std::string error =
      test::call_error("python_run", {{"job", R"({"code":"1"})"}, {"timeoutMs", 1000}});
  // The window label starts with python-run- and continues with text that differs per job.
  EXPECT_TRUE(error.starts_with("could not create the window python-run-")) << error;
}

}  // namespace
}  // namespace orvu::sandbox
