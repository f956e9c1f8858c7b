// The space-guarded commands end to end through `orvu --headless`, as the page drives them: the
// page names the signed-in person first, then a bundle of that person's space can be written.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;

// orvu --headless driven one call at a time, as the page awaits each answer before the next.
class Headless {
 public:
  explicit Headless(const std::string& data_home) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      ::execl(ORVU_BINARY, ORVU_BINARY, "--headless", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Headless() {
    ::close(to_);  // end of input: the program finishes and exits
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_);
  }
  // The reply to the call, waiting at most 30 s.
  json call(const std::string& cmd, const json& args) {
    const std::string text = json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        json reply = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (reply.is_object() && reply.value("id", json()) == id_) return reply;
        continue;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    ADD_FAILURE() << cmd << " got no answer";
    return json();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int id_ = 0;
  std::string buffer_;
};

TEST(HeadlessSync, SignedInPersonCanExportTheirSpace) {
  test::TempDir dir;
  const std::string dest = (dir.path() / "out" / "org-1.zip").string();
  Headless page(dir.path().string());
  EXPECT_EQ(page.call("sync_history", {{"args", {{"org_id", "org-1"}}}})["error"],
            "No one is signed in");
  EXPECT_EQ(page.call("git_sync_set_context", {{"args", {{"org_id", "org-1"}}}})["ok"], nullptr);
  const json bundle =
      page.call("sync_export_bundle", {{"args", {{"org_id", "org-1"}, {"dest_path", dest}}}});
  EXPECT_EQ(bundle["ok"]["records"], 0) << bundle.dump();
  EXPECT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(page.call("sync_history", {{"args", {{"org_id", "org-1"}}}})["ok"][0]["kind"],
            "export");
  EXPECT_EQ(page.call("sync_export_bundle",
                      {{"args", {{"org_id", "user-2"}, {"dest_path", dest}}}})["error"],
            "This space is not one of yours.");
}

}  // namespace
}  // namespace orvu::syncfmt
