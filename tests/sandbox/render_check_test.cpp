// The render check with a fake shell playing the host page: argument rules, the address
// encoding, the host page file, reports and their limit, and the window's navigation rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "fake_shell.hpp"
#include "sandbox/internal/url.hpp"
#include "sandbox/render_check.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds the address that the host page navigates to for a report, with the token and the report
// percent-encoded.
std::string report(const std::string& token, const std::string& r) {
  return "https://check-report.invalid/report?t=" + internal::encode_uri_component(token) +
         "&r=" + internal::encode_uri_component(r);
}

class RenderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(preview());
    test::write_file(preview() / "check-0a1F.html", "<p>check</p>");
  }
  fs::path preview() const { return app.app_dir() / "html-preview"; }

  // Runs a check while the page (the test) acts on the window once it exists.
  std::optional<std::string> check(const std::function<void(const std::string& label)>& page,
                                   std::uint64_t timeout = 3000, double width = 800,
                                   const std::string& token = "tok-1") {
    // render_check_run blocks until a report arrives, the check times out or the window goes, so
    // it runs on another thread while the test plays the page. The reference captures stay valid
    // because run.get() is called before returning.
    auto run = std::async(std::launch::async, [&] {
      return render_check_run({"check-0a1F.html", token, width, timeout}, &shell);
    });
    // The window label is derived from the token.
    std::string label = "render-check-" + token;
    EXPECT_TRUE(test::wait_until([&] { return shell.window(label).has_value(); }));
    page(label);
    // get() rethrows any AppError thrown by the run, which ReportLimitAndSilence relies on.
    return run.get();
  }

  test::TempAppData app{test::Database::NotPrepared};
  test::FakeShell shell;
};

// Valid page names are "check-" followed by 1 to 16 hex digits and ".html". Valid tokens are 1 to
// 64 letters, digits or dashes. Width is clamped to 320–1600 and rounded, so 800.4 gives 800, and
// timeout is clamped to 1000–60000.
TEST(RenderCheckRules, NamesTokensAndClamps) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"check-0.html", true},
      {"check-0123456789abcdef.html", true},
      {"check-ABCdef.html", true},
      {"check-.html", false},
      {"check-0123456789abcdef0.html", false},
      {"check-0g.html", false},
      {"Check-0.html", false},
      {"check-0.HTML", false},
      {"check-0.htm", false},
      {"../check-0.html", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_check_page_name(name), ok) << name;
  const std::vector<std::pair<std::string, bool>> tokens = {
      {std::string(64, 'a'), true},
      {"a-1-B", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a_b", false},
      {"\xc3\xa9", false},
  };
  for (const auto& [token, ok] : tokens) EXPECT_EQ(is_check_token(token), ok) << token;
  EXPECT_EQ(clamp_check_width(100), 320);
  EXPECT_EQ(clamp_check_width(5000), 1600);
  EXPECT_EQ(clamp_check_width(800.4), 800);
  EXPECT_EQ(clamp_check_timeout(0), 1000u);
  EXPECT_EQ(clamp_check_timeout(600000), 60000u);
}

TEST(RenderCheckRules, AssetAddresses) {
  // The whole path is encoded as one component, so "/" becomes %2F, while "'()~!*" stay as they
  // are.
  EXPECT_EQ(check_asset_url("/home/a b/c:d\\e'(x)~!*.html", {}),
            "asset://localhost/%2Fhome%2Fa%20b%2Fc%3Ad%5Ce'(x)~!*.html");
  EXPECT_EQ(check_asset_url("/x/\xc3\xa9.html", {{"v", "t-1"}}),
            "asset://localhost/%2Fx%2F%C3%A9.html?v=t-1");
  // Query values use "+" for a space. The nested address is encoded once more, so its %2F becomes
  // %252F.
  EXPECT_EQ(check_asset_url("/h.html", {{"t", "a b"}, {"p", "asset://localhost/%2Fp?v=1&x"}}),
            "asset://localhost/%2Fh.html?t=a+b&p=asset%3A%2F%2Flocalhost%2F%252Fp%3Fv%3D1%26x");
}

TEST_F(RenderCheckTest, RefusesBadArguments) {
  // A directory with a valid check name does not count as a page.
  fs::create_directories(preview() / "check-ab.html");
  const std::vector<std::pair<RenderCheckRequest, std::string>> cases = {
      {{"check-zz.html", "t", 800, 1000}, "not a check page: check-zz.html"},
      {{"check-0a1F.html", "t_1", 800, 1000}, "bad token"},
      {{"check-0a1F.html", "", 800, 1000}, "bad token"},
      {{"check-ff.html", "t", 800, 1000}, "no check page check-ff.html"},
      {{"check-ab.html", "t", 800, 1000}, "no check page check-ab.html"},
  };
  for (const auto& [request, error] : cases) {
    try {
      render_check_run(request, &shell);
      ADD_FAILURE() << "ran " << request.file_name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), error);
    }
  }
  // Refused arguments must never create a window.
  EXPECT_TRUE(shell.created().empty());
}

TEST_F(RenderCheckTest, ReportIsAnsweredOnceAndTheWindowGoes) {
  std::optional<std::string> answer = check([&](const std::string& label) {
    auto window = shell.window(label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.title, "Orvu render check");
    EXPECT_EQ(window->options.width, 800);
    EXPECT_EQ(window->options.height, 900);
    std::string page = check_asset_url(preview() / "check-0a1F.html", {{"v", "tok-1"}});
    EXPECT_EQ(window->url,
              check_asset_url(preview() / "check-host.html", {{"t", "tok-1"}, {"p", page}}));
    // Every navigation is refused, the report included: the answer is read from the address
    // itself. Wrong tokens and a missing r are ignored, and only the first report counts.
    EXPECT_FALSE(shell.navigate(label, report("tok-2", "wrong token")));
    EXPECT_FALSE(shell.navigate(label, "https://check-report.invalid/report?t=tok-1"));
    EXPECT_FALSE(shell.navigate(label, report("tok-1", "all good")));
    EXPECT_FALSE(shell.navigate(label, report("tok-1", "second")));
  });
  EXPECT_EQ(answer, "all good");
  // Once the check has its answer, the window is gone.
  EXPECT_FALSE(shell.window("render-check-tok-1").has_value());
  EXPECT_EQ(test::read_file(preview() / "check-host.html"), check_host_page());
}

TEST_F(RenderCheckTest, ReportLimitAndSilence) {
  // 65536 bytes is the largest report accepted; one byte more makes the run throw.
  EXPECT_EQ(check([&](const std::string& label) {
              shell.navigate(label, report("tok-1", std::string(65536, 'r')));
            }),
            std::string(65536, 'r'));
  try {
    check([&](const std::string& label) {
      shell.navigate(label, report("tok-1", std::string(65537, 'r')));
    });
    ADD_FAILURE() << "a report over the limit was answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "the page sent a report of 64 KB, more than a check can produce");
  }
  auto started = std::chrono::steady_clock::now();
  // A timeout of 0 is clamped to one second. The report with the wrong token is ignored, so the
  // run ends by timing out with no answer.
  EXPECT_EQ(check([&](const std::string& label) { shell.navigate(label, report("x", "y")); }, 0),
            std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);

  // The window destroyed from elsewhere (main closing): answered at once with null.
  started = std::chrono::steady_clock::now();
  // A 30 s timeout shows that the answer comes from the window's destruction and not from the
  // timer.
  EXPECT_EQ(check([&](const std::string& label) { shell.destroy_window(label); }, 30000),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(5s));
}

// The first run replaces the wrong content. The second finds matching content, and the same inode
// is the test's sign that it left the file alone.
TEST_F(RenderCheckTest, HostPageIsRewrittenOnlyWhenItDiffers) {
  fs::path host = preview() / "check-host.html";
  test::write_file(host, "something else");
  check([&](const std::string& label) { shell.navigate(label, report("tok-1", "a")); });
  EXPECT_EQ(test::read_file(host), check_host_page());
  struct stat before {};
  stat(host.c_str(), &before);
  check([&](const std::string& label) { shell.navigate(label, report("tok-1", "b")); });
  struct stat after {};
  stat(host.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Allowed are the host page and the check page with any query or fragment, plus data:, blob: and
// about:blank. Other files in the preview folder, other app files, web addresses and the app's own
// scheme are refused.
TEST_F(RenderCheckTest, NavigationStaysOnItsTwoPages) {
  check([&](const std::string& label) {
    std::string host = check_asset_url(preview() / "check-host.html", {});
    std::string page = check_asset_url(preview() / "check-0a1F.html", {});
    const std::vector<std::pair<std::string, bool>> cases = {
        {host + "?t=other", true},
        {page + "?v=x#top", true},
        {"data:text/html;base64,PHA+", true},
        {"blob:asset://localhost/1", true},
        {"about:blank", true},
        {check_asset_url(preview() / "other.html", {}), false},
        {check_asset_url(app.app_dir() / "orvu.db", {}), false},
        {"https://example.com/", false},
        {"orvu-app://localhost/index.html", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(shell.navigate(label, url), allowed) << url;
    // A valid report ends the check so that check() returns.
    shell.navigate(label, report("tok-1", "done"));
  });
}

}  // namespace
}  // namespace orvu::sandbox
