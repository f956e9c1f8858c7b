// End to end under a real display: the runtime installed from a local stand-in of the download
// site, print(1+1) run through python_run in a real hidden WebKitGTK view on the real runtime,
// and a render check of a real page.
#ifdef ORVU_WITH_GTK

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "dist_server.hpp"
#include "sandbox/installer.hpp"
#include "sandbox/runtime_files.hpp"
#include "shell/desktop_harness.hpp"
#include "support/app_fixture.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SandboxDesktopTest : public test::DesktopTest {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    test::DesktopTest::SetUp();
  }

  // A call through the dispatcher, answered while the main loop turns.
  core::Reply call(const std::string& command, json args, std::chrono::seconds limit) {
    auto reply = std::async(std::launch::async, [&] { return test::call(command, args); });
    bool done = test::spin_until(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        limit);
    EXPECT_TRUE(done) << command << " was not answered";
    if (!done) return {false, "not answered"};
    return reply.get();
  }
};

TEST_F(SandboxDesktopTest, PrintRunsOnTheRealRuntime) {
  const fs::path data = ORVU_PYODIDE_DATA;
  if (!fs::exists(data / "pyodide.asm.wasm"))
    GTEST_SKIP() << "the runtime's files are missing: run scripts/setup --tests";
  start();

  // The pinned digests are those of the published files.
  test::DistServer site;
  RuntimeSource source;
  source.base = site.base();
  for (size_t i = 0; i < RUNTIME_FILES.size(); ++i) {
    std::string content = test::read_file(data / RUNTIME_FILES[i].name);
    EXPECT_EQ(test::sha256_hex(content), RUNTIME_FILES[i].sha256) << RUNTIME_FILES[i].name;
    site.put(std::string(RUNTIME_FILES[i].name), std::move(content));
  }
  // The package has no wheels: stand-ins under the lock file's names and digests, which the
  // runtime then fails to load (tolerated by the page).
  json lock = json::parse(test::read_file(data / "pyodide-lock.json"));
  for (auto& [name, entry] : lock["packages"].items()) {
    std::string stub = "not a wheel: " + name;
    entry["sha256"] = test::sha256_hex(stub);
    site.put(entry["file_name"].get<std::string>(), stub);
  }
  std::string lock_text = lock.dump();
  site.put("pyodide-lock.json", lock_text);
  std::string lock_digest = test::sha256_hex(lock_text);
  source.files[0].sha256 = lock_digest;
  RuntimeInstaller installer(
      source, [] { return python_runtime_dir(); }, [](const PythonRuntimeStatus&) {});
  installer.run_install();
  ASSERT_EQ(installer.status().error, std::nullopt);
  ASSERT_TRUE(python_runtime_installed());

  core::Reply reply =
      call("python_run", {{"job", json{{"code", "print(1+1)"}}.dump()}, {"timeoutMs", 30000}},
           std::chrono::seconds(90));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  json report = json::parse(reply.value.get<std::string>());
  EXPECT_EQ(report["stdout"], "2\n");
  EXPECT_EQ(report["stderr"], "");
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["token"].get<std::string>().size(), 36u);
  EXPECT_TRUE(report["ms"].is_number());

  // The calculation has no network: a fetch elsewhere fails at once with the page's text.
  reply = call("python_run",
               {{"job", json{{"code", "import js\nawait js.fetch('https://example.com/')"}}.dump()},
                {"timeoutMs", 30000}},
               std::chrono::seconds(90));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  report = json::parse(reply.value.get<std::string>());
  EXPECT_NE(report.value("error", "").find("calculations in Orvu have no network access"),
            std::string::npos)
      << report.dump();
}

TEST_F(SandboxDesktopTest, RenderCheckReportsFromTheRenderedPage) {
  start();
  fs::create_directories(app_dir() / "html-preview");
  test::write_file(app_dir() / "html-preview" / "check-1a.html",
                   "<!doctype html><body style='margin:0'><div id=box style='width:100%'></div>"
                   "<script>parent.postMessage({t: 'tok-9', r: 'width ' + "
                   "document.getElementById('box').getBoundingClientRect().width}, '*');"
                   "</script>");
  core::Reply reply = call(
      "render_check_run",
      {{"fileName", "check-1a.html"}, {"token", "tok-9"}, {"width", 700}, {"timeoutMs", 20000}},
      std::chrono::seconds(40));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, "width 700");
  EXPECT_TRUE(test::spin_until([&] {
    auto labels = desktop().window_labels();
    return std::find(labels.begin(), labels.end(), "render-check-tok-9") == labels.end();
  }));

  // A page too large for a data address is loaded by its own address, and reports all the same.
  test::write_file(app_dir() / "html-preview" / "check-2b.html",
                   "<!doctype html><script>parent.postMessage({t: 'tok-10', r: "
                   "location.protocol + ' ' + new URLSearchParams(location.search).get('v')}, "
                   "'*');</script><!--" +
                       std::string(1'500'000, 'x') + "-->");
  reply = call(
      "render_check_run",
      {{"fileName", "check-2b.html"}, {"token", "tok-10"}, {"width", 320}, {"timeoutMs", 20000}},
      std::chrono::seconds(40));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, "asset: tok-10");
}

}  // namespace
}  // namespace orvu::sandbox

#endif
