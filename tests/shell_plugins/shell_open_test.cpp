// The shell plug-in's open: which targets pass, and the launch of the system handler with an
// argument list (a recorder program stands in for xdg-open).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/plugins/shell_open.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Only lowercase http, https, mailto and tel targets pass. Leading blanks or extra words, a host
// beginning with '-', and a remainder of fewer than two characters are refused.
TEST(ShellOpen, TargetPattern) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://orvu.app/docs", true},
      {"http://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:12345", true},
      {"https://a", false},  // the pattern wants at least two characters after the scheme
      {"https://", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"HTTPS://example.org", false},
      {"mailto:", false},
      {" https://example.org", false},
      {"--help https://example.org", false},
      {"https://-x.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_open_target_allowed(c.target), c.allowed) << c.target;
}

TEST(ShellOpen, ExternalLinks) {
  EXPECT_TRUE(is_external_link("https://x"));
  EXPECT_TRUE(is_external_link("http://x"));
  EXPECT_TRUE(is_external_link("mailto:a"));
  EXPECT_TRUE(is_external_link("tel:1"));
  EXPECT_FALSE(is_external_link("orvu-app://localhost/index.html"));
  EXPECT_FALSE(is_external_link("file:///x"));
}

// Each test points OPENER_ENV at a shell script that records its arguments. ScopedEnv restores the
// variable when the fixture ends.
class ShellOpenLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    record = dir.path() / "args.txt";
    fs::path script = dir.path() / "opener";
    // Each argument on its own line, so a target holding blanks or quotes shows as one.
    test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                 record.string() + ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" +
                                 record.string() + "\"\n");
    // owner_all gives the owner execute permission, so the script can run.
    fs::permissions(script, fs::perms::owner_all);
    opener = std::make_unique<test::ScopedEnv>(std::string(OPENER_ENV), script.string());
  }
  // The recorder's output, once it is there.
  std::optional<std::string> recorded() {
    // Gives nothing if the record never appears within wait_until's limit.
    if (!test::wait_until([&] { return fs::exists(record); })) return std::nullopt;
    return test::read_file(record);
  }
  test::TempDir dir;
  fs::path record;
  std::unique_ptr<test::ScopedEnv> opener;
};

TEST_F(ShellOpenLaunch, HandsTheTargetAsOneArgument) {
  // Blanks, quotes, a semicolon and $HOME must reach the recorder as one unchanged argument.
  const std::string target = "https://example.org/a b?q='x';rm -rf $HOME";
  EXPECT_EQ(shell_invoke("open", {{"path", target}}), nullptr);
  EXPECT_EQ(recorded(), target + "\n");
}

TEST_F(ShellOpenLaunch, RefusedTargetsAndProgramsStartNothing) {
  auto error = [](const nlohmann::json& args) {
    try {
      shell_invoke("open", args);
    } catch (const AppError& e) {
      return e.display();
    }
    return std::string("<opened>");
  };
  EXPECT_EQ(error({{"path", "file:///etc/passwd"}}),
            "target not allowed for open: file:///etc/passwd");
  EXPECT_EQ(error({{"path", "https://example.org"}, {"with", "/bin/sh"}}),
            "opening with a chosen program is not allowed");
  // The pause gives a wrongly launched recorder time to write before the check that nothing ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record));
}

TEST(ShellOpen, MissingProgramIsAnError) {
  // An opener path that does not exist makes open_with_system throw rather than fail silently.
  test::ScopedEnv opener(std::string(OPENER_ENV), std::string("/nonexistent/opener"));
  EXPECT_THROW(open_with_system("https://example.org"), AppError);
}

}  // namespace
}  // namespace orvu::shell::plugins
