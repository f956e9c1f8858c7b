/*
 * Runs a child program with pipes on all three standard streams. One poll loop feeds its input and
 * drains stdout and stderr together, so neither side can stall the other on a full pipe. The loop
 * ends when both output pipes close or the scaled limit passes; in the second case the child is
 * killed. Either way the child is reaped afterward. run_headless builds on it: it joins the lines
 * into one input, runs the binary with --headless and parses each non-empty stdout line as JSON
 * for lookup by id.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "support/time_scale.hpp"

extern char** environ;

namespace orvu::test {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env,
                          std::chrono::milliseconds limit, const std::string& cwd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // On a pipe failure the result is the default: exit code -1 and no output. O_CLOEXEC keeps these
  // ends out of other programs, while the child's dup2 copies drop the flag and so survive execv.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    // Exit code 126 marks a bad working folder and 127 a failed execv.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // argv[0] must be a path; execv does no PATH search.
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes stdin at once so the child sees end of input; otherwise the write end is
  // made non-blocking so a large input goes in parts between reads.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  bool out_open = true, err_open = true;
  // With SIGPIPE ignored, writing to a child that closed its input fails with an error and closes
  // in_fd instead of killing the test process; the setting stays after return.
  signal(SIGPIPE, SIG_IGN);
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // A poll error such as an interrupt just retries, with the time left recomputed each turn.
    if (poll(fds, n, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Input is closed once fully written or on a write error; 100 KB of input, for example,
        // goes in several writes as poll reports room.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      // A read of 0 or an error closes that stream; data still in the pipe after the child exits
      // is read first, since read only returns 0 once it is drained.
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // exit_code stays -1 on a timeout or when a signal ended the child.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

nlohmann::json HeadlessSession::reply(const nlohmann::json& id) const {
  // Returns the first matching line; lines without an id, including ones that failed to parse, are
  // skipped.
  for (const auto& line : lines)
    if (line.contains("id") && line["id"] == id) return line;
  return nullptr;
}

HeadlessSession run_headless(const std::vector<std::string>& input_lines,
                             const std::map<std::string, std::optional<std::string>>& env,
                             std::chrono::milliseconds limit) {
  std::string input;
  for (const auto& l : input_lines) input += l + "\n";
  HeadlessSession session;
  session.process = run_process({ORVU_BINARY, "--headless"}, input, env, limit);
  std::istringstream out(session.process.out);
  std::string line;
  while (std::getline(out, line)) {
    if (line.empty()) continue;
    // A line that is not JSON is kept as a discarded value, so lines stays one entry per non-empty
    // stdout line.
    session.lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return session;
}

}  // namespace orvu::test
