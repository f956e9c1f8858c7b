/*
 * Runs the headless program as a child process with its stdin and stdout on pipes, and talks to it
 * in JSON lines. The constructor forks and execs the binary. Each send writes one line with a
 * rising id. call_until_exit reads stdout into buffer_ and splits it into lines: event lines go to
 * events_, and the line whose id matches the last one sent is returned. call wraps call_until_exit
 * and records a test failure when no answer comes. Closing to_ is what lets the child end, so the
 * destructor and send_and_close_input close it first and then wait on the child.
 */
#include "support/headless_page.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/time_scale.hpp"

namespace orvu::test {

using nlohmann::json;

HeadlessPage::HeadlessPage(const std::string& data_home) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  pid_ = ::fork();
  // The child takes stdin from the in pipe and stdout from the out pipe, and closes the parent's
  // write end so it can see end of input; if execl fails it exits with 127.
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
  // to_ writes the child's stdin and from_ reads its stdout; the parent closed the other ends so
  // reads on from_ end once the child exits.
  to_ = in[1];
  from_ = out[0];
}

HeadlessPage::~HeadlessPage() {
  if (to_ >= 0) ::close(to_);  // end of input: the program finishes and exits
  // pid_ is -1 when fork failed or send_and_close_input already reaped the child, so there is
  // nothing to wait for.
  if (pid_ < 0) {
    ::close(from_);
    return;
  }
  int status = 0;
  // Gives the child 5 s to exit after its input closed, polling without blocking; a child still
  // running is killed and then reaped so no zombie is left.
  const bool ended =
      wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ::close(from_);
}

json HeadlessPage::call(const std::string& cmd, const json& args) {
  bool ended = false;
  json reply = call_until_exit(cmd, args, &ended);
  // Null means the 60 s limit passed or the output ended before the matching line; the failure is
  // recorded but the test goes on.
  if (reply.is_null()) ADD_FAILURE() << cmd << " got no answer";
  return reply;
}

int HeadlessPage::send(const std::string& cmd, const json& args) {
  // Ids start at 1 and rise by one for each message sent by any of the three sending methods, so
  // the third message sent carries id 3.
  const std::string text = json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return id_;
}

int HeadlessPage::send_and_close_input(const std::string& cmd, const json& args) {
  const std::string text = json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(to_);
  to_ = -1;
  // Output is read and thrown away while waiting, so the child cannot block on a full stdout pipe
  // before it exits.
  char chunk[4096];
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Exit is checked before reading; once reaped, pid_ is cleared so the destructor does not wait
    // again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::read(from_, chunk, sizeof chunk) > 0) continue;
  }
  return -1;
}

json HeadlessPage::call_until_exit(const std::string& cmd, const json& args, bool* ended) {
  *ended = false;
  const std::string text = json{{"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    // Lines already buffered are handled before reading more, since one read may bring several
    // lines. A line that fails to parse becomes a discarded value, and lines with another id, such
    // as answers to earlier send calls, are dropped.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      json line = json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (line.is_object() && line.contains("event")) events_.push_back(line);
      if (line.is_object() && line.value("id", json()) == id_) return line;
      continue;
    }
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    // A read of 0 or an error means the child's stdout closed, which tells a call that ended the
    // program apart from one that is only slow.
    if (n <= 0) {
      *ended = true;
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return json();
}

}  // namespace orvu::test
