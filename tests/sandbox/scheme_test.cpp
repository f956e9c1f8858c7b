// The "pyodide" scheme as a function of (window label, address, runtime folder): who may ask,
// which names are served with which headers, the per-window allowance, and the serving order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "sandbox/internal/waiting.hpp"
#include "sandbox/runtime_files.hpp"
#include "sandbox/scheme.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The URI gets a "?" only when has_query is set, so has_query with an empty query still produces a
// bare "?", a case tested below.
shell::SchemeRequest request(const std::string& label, const std::string& path,
                             const std::string& query = "", bool has_query = false) {
  shell::SchemeRequest r;
  r.uri = "pyodide://localhost" + path + (has_query ? "?" + query : "");
  r.method = "GET";
  r.path = path;
  r.query = query;
  r.has_query = has_query;
  r.webview = label;
  return r;
}

TEST(PyodideScheme, OnlyRunnerWindowsMayAsk) {
  // Only the exact prefix python-run- followed by one or more ASCII digits counts, and leading
  // zeros are allowed. A wrong case, an extra prefix, non-digits, non-ASCII bytes after the prefix
  // and an empty label are refused with 403.
  const std::vector<std::pair<std::string, bool>> labels = {
      {"python-run-1", true},
      {"python-run-0123", true},
      {"main", false},
      {"python-run-", false},
      {"python-run-12a", false},
      {"python-run-7/x", false},
      {"Python-run-1", false},
      {"xpython-run-1", false},
      {"python-run-\xd9\xa1", false},
      {"", false},
      {"render-check-1", false},
  };
  for (const auto& [label, runner] : labels) {
    EXPECT_EQ(is_python_run_label(label), runner) << label;
    RequestCounts counts;
    Admission a = admit_pyodide_request(request(label, "/host.html"), counts);
    EXPECT_EQ(a.refusal, runner ? std::nullopt : std::optional<int>(403)) << label;
  }
  RequestCounts counts;
  // Any query, even an empty one, makes the page request a 404.
  EXPECT_EQ(
      admit_pyodide_request(request("python-run-1", "/host.html", "v=2", true), counts).refusal,
      404);
  EXPECT_EQ(admit_pyodide_request(request("python-run-1", "/host.html", "", true), counts).refusal,
            404);
  // Admission drops the leading slash and keeps nested paths in the name; whether such a name is
  // served is decided later by serve_pyodide_file.
  EXPECT_EQ(admit_pyodide_request(request("python-run-1", "/a/b.mjs"), counts).name, "a/b.mjs");
}

TEST(PyodideScheme, EachRunnerGetsEightyRequests) {
  RequestCounts counts;
  auto ask = [&](const std::string& label) {
    return admit_pyodide_request(request(label, "/host.html"), counts).refusal;
  };
  // Each label may make 80 requests; the 81st and every later one get 429, while other labels keep
  // their own counts.
  for (int i = 0; i < 80; ++i) ASSERT_EQ(ask("python-run-1"), std::nullopt) << i;
  EXPECT_EQ(ask("python-run-1"), 429);
  EXPECT_EQ(ask("python-run-1"), 429);
  EXPECT_EQ(ask("python-run-2"), std::nullopt);
  // 17 labels are kept; an 18th empties the table and everyone starts again from 0.
  for (int i = 3; i <= 17; ++i) ASSERT_EQ(ask("python-run-" + std::to_string(i)), std::nullopt);
  EXPECT_EQ(ask("python-run-1"), 429);
  EXPECT_EQ(ask("python-run-18"), std::nullopt);
  EXPECT_EQ(ask("python-run-1"), std::nullopt);
}

TEST(PyodideScheme, ServesThePageAndListedFilesOnly) {
  test::TempDir root;
  // The runtime folder is named by version and has no installed.json yet.
  fs::path dir = root.path() / "314.0.7";
  fs::create_directories(dir);

  // Before installation: the page, and nothing else.
  shell::SchemeResponse page = serve_pyodide_file(dir, "host.html");
  // The page is served even without a manifest: three headers (type, the runner policy and
  // no-store), placeholders filled in, the same policy repeated in a meta tag, and the runner
  // logic inlined.
  EXPECT_EQ(page.status, 200);
  ASSERT_EQ(page.headers.size(), 3u);
  EXPECT_EQ(page.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(page.headers[1].first, "Content-Security-Policy");
  EXPECT_EQ(page.headers[1].second, runner_page_policy());
  EXPECT_EQ(page.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_EQ(page.body.find("__POLICY__"), std::string::npos);
  EXPECT_EQ(page.body.find("__RUNNER_LOGIC__"), std::string::npos);
  EXPECT_NE(page.body.find("content=\"" + runner_page_policy() + "\""), std::string::npos);
  EXPECT_NE(page.body.find("export function makeRun"), std::string::npos);
  EXPECT_EQ(runner_page_policy(),
            "default-src 'none'; script-src pyodide: pyodide://localhost 'wasm-unsafe-eval' "
            "'unsafe-eval' 'unsafe-inline'; connect-src pyodide: pyodide://localhost; img-src "
            "data: blob:; style-src 'unsafe-inline'; worker-src 'none'; frame-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  write_file(dir / "pyodide.mjs", "export {}");
  // Without installed.json, a file that exists is still refused.
  EXPECT_EQ(serve_pyodide_file(dir, "pyodide.mjs").status, 404);

  for (const char* name :
       {"pyodide.mjs", "pyodide.asm.wasm", "pyodide-lock.json", "python_stdlib.zip",
        "installed.json", "pyodide.mjs.part", "gone.whl", "unlisted.whl", "x.js"})
    write_file(dir / name, std::string("content of ") + name);
  fs::remove(dir / "gone.whl");
  // The manifest lists the files that may be served, yet it does not list unlisted.whl, and
  // gone.whl is listed but deleted.
  write_file(
      dir / "installed.json",
      R"({"files":["pyodide.mjs","pyodide.asm.wasm","pyodide-lock.json","python_stdlib.zip",)"
      R"("installed.json","pyodide.mjs.part","gone.whl","x.js"],"version":"314.0.7"})");
  struct Case {
    std::string name;
    int status;
    std::string type;
  };
  // Only names that are listed, present and not the manifest or a .part file are served. Percent
  // escapes are not decoded, subfolders and hidden names are refused, and 201 bytes is too long.
  // The content type follows the extension, with application/octet-stream otherwise.
  const std::vector<Case> cases = {
      {"pyodide.mjs", 200, "text/javascript"},
      {"x.js", 200, "text/javascript"},
      {"pyodide.asm.wasm", 200, "application/wasm"},
      {"pyodide-lock.json", 200, "application/json"},
      {"python_stdlib.zip", 200, "application/octet-stream"},
      {"installed.json", 404, ""},
      {"pyodide.mjs.part", 404, ""},
      {"unlisted.whl", 404, ""},
      {"gone.whl", 404, ""},
      {"", 404, ""},
      {"sub/pyodide.mjs", 404, ""},
      {".hidden", 404, ""},
      {"%70yodide.mjs", 404, ""},
      {std::string(201, 'a'), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::SchemeResponse r = serve_pyodide_file(dir, c.name);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      // Refusals carry neither headers nor a body.
      EXPECT_TRUE(r.headers.empty());
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    // Served files carry only Content-Type, without the page's policy or cache header.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
    EXPECT_EQ(r.body, "content of " + c.name);
  }
  // A manifest that does not parse, or one with an empty list, serves nothing besides the page.
  write_file(dir / "installed.json", "{not json");
  EXPECT_EQ(serve_pyodide_file(dir, "pyodide.mjs").status, 404);
  write_file(dir / "installed.json", R"({"files":[]})");
  EXPECT_EQ(serve_pyodide_file(dir, "pyodide.mjs").status, 404);
}

TEST(PyodideScheme, RequestsAreAnsweredThroughTheResponder) {
  test::TempDir root;
  // Points the data folder at a temporary directory, so the runtime folder is empty and only the
  // page can be served.
  test::ScopedEnv data("XDG_DATA_HOME", root.path().string());
  std::promise<shell::SchemeResponse> answered;
  serve_pyodide_request(request("python-run-1", "/host.html"),
                        [&](shell::SchemeResponse r) { answered.set_value(std::move(r)); });
  auto future = answered.get_future();
  // The test waits up to a scaled 5 s for the responder instead of assuming the answer arrives
  // before the call returns.
  ASSERT_EQ(future.wait_for(orvu::test::scaled(std::chrono::seconds(5))),
            std::future_status::ready);
  EXPECT_EQ(future.get().status, 200);
  std::promise<int> refused;
  serve_pyodide_request(request("main", "/host.html"),
                        [&](shell::SchemeResponse r) { refused.set_value(r.status); });
  // A refusal is also delivered through the responder, as a 403.
  EXPECT_EQ(refused.get_future().get(), 403);
}

TEST(FairLimiter, FourAtOnceTheRestInOrder) {
  internal::FairLimiter limiter(4);
  // All four slots are taken, so every later acquire must wait.
  for (int i = 0; i < 4; ++i) limiter.acquire();
  std::atomic<int> order{0};
  std::vector<int> got(3, -1);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      limiter.acquire();
      got[i] = order++;
      limiter.release();
    });
    // Each waits before the next comes, so they queue in order.
    ASSERT_TRUE(test::wait_until([&] { return limiter.arrivals() == 5u + i; }));
  }
  EXPECT_EQ(order.load(), 0);  // the fifth waits while four hold their slots
  // Freeing one slot lets waiter 0 in; each waiter hands the slot to the next on release, so the
  // three run in arrival order.
  limiter.release();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // Returns the three slots still held from the first four acquires.
  for (int i = 0; i < 3; ++i) limiter.release();
}

}  // namespace
}  // namespace orvu::sandbox
