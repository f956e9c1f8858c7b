#include "sandbox/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sandbox/internal/process_tree.hpp"
#include "sandbox/texts.hpp"
#include "workspace/guard.hpp"

extern char** environ;

namespace orvu::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// A descendant that keeps the pipes open after the shell has exited gets this long.
constexpr std::chrono::seconds PIPE_GRACE{2};
// After the tree has been killed its pipes close at once; this only bounds a pathological case.
constexpr std::chrono::seconds DRAIN_AFTER_KILL{1};

// The log file: output up to the limit, then the marker once; failures to write are ignored.
class RunLog {
 public:
  explicit RunLog(core::Fd fd) : fd_(std::move(fd)) {}

  void append(std::string_view bytes) {
    if (capped_) return;
    if (written_ + bytes.size() > LOG_LIMIT) {
      write_all(texts::LOG_CAPPED);
      capped_ = true;
      return;
    }
    if (write_all(bytes)) written_ += bytes.size();
  }
  // Outside the count, even when capped.
  void footer(std::string_view text) { write_all(text); }

 private:
  bool write_all(std::string_view bytes) {
    try {
      core::write_all(fd_.get(), bytes);
      return true;
    } catch (const AppError&) {
      return false;
    }
  }
  core::Fd fd_;
  std::uint64_t written_ = 0;
  bool capped_ = false;
};

// One output stream: everything goes to the log, the last bytes stay as the tail.
struct Pump {
  int fd = -1;
  std::size_t limit = 0;
  std::string tail;
  std::uint64_t count = 0;

  // False at the end of the stream (or on a read error, which ends it silently).
  bool read_some(RunLog& log) {
    char buf[READ_CHUNK];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
      fd = -1;
      return false;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    count += chunk.size();
    log.append(chunk);
    tail.append(chunk);
    if (tail.size() > 2 * limit) tail.erase(0, tail.size() - limit);
    return true;
  }
  void finish() {
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
  }
};

bool valid_run_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

std::vector<std::string> command_environment(const std::string& workspace) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("ORVU_WORKSPACE=") || entry.starts_with("PYTHONUNBUFFERED=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("ORVU_WORKSPACE=" + workspace);
  env.emplace_back("PYTHONUNBUFFERED=1");
  return env;
}

std::string exit_text(std::optional<std::int32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

struct Finish {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
};

// Pumps both pipes until they close while waiting for the shell, then ends the tree.
Finish supervise(internal::ProcessTree& tree, Pump& out, Pump& err, RunLog& log,
                 std::chrono::seconds timeout) {
  Finish finish;
  bool exited = false;
  bool ended = false;
  Clock::time_point deadline = Clock::now() + timeout;
  while (out.fd >= 0 || err.fd >= 0 || (!exited && !finish.timed_out)) {
    std::vector<pollfd> fds;
    if (out.fd >= 0) fds.push_back({out.fd, POLLIN, 0});
    if (err.fd >= 0) fds.push_back({err.fd, POLLIN, 0});
    if (!exited && !finish.timed_out) fds.push_back({tree.status_fd(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    int ready = poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      tree.end();
      throw AppError::other(fmt::format(texts::WAIT_FAILED, std::system_category().message(e)));
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out.fd) {
        out.read_some(log);
      } else if (p.fd == err.fd) {
        err.read_some(log);
      } else if (p.fd == tree.status_fd()) {
        std::optional<int> status = tree.read_exit();
        if (status && WIFEXITED(*status)) finish.exit_code = WEXITSTATUS(*status);
        exited = true;
        deadline = Clock::now() + PIPE_GRACE;
      }
    }
    if (Clock::now() < deadline) continue;
    if (!exited && !finish.timed_out) {
      finish.timed_out = true;
    } else if (ended) {
      break;  // something outside the tree holds a pipe: stop reading it
    }
    tree.end();
    ended = true;
    deadline = Clock::now() + DRAIN_AFTER_KILL;
  }
  // Processes that left no pipe open (background jobs, daemons) end with the call too.
  tree.end();
  return finish;
}

}  // namespace

std::uint64_t clamp_run_timeout(std::optional<std::uint64_t> secs) {
  return std::clamp<std::uint64_t>(secs.value_or(DEFAULT_TIMEOUT_SECS), 1, MAX_TIMEOUT_SECS);
}

std::string tail_text(std::string_view tail, std::uint64_t byte_count, std::size_t limit) {
  if (byte_count <= limit) return core::utf8_lossy(tail);
  // The cut may have split a character: start at the first character boundary, so the rest of
  // a tail with no ASCII in it (all "é", say) is still shown. Continuation bytes are 10xxxxxx,
  // and a character has at most three of them.
  size_t first = 0;
  while (first < 3 && first < tail.size() &&
         (static_cast<unsigned char>(tail[first]) & 0xC0) == 0x80)
    ++first;
  return fmt::format(texts::TAIL_OMITTED, byte_count) + core::utf8_lossy(tail.substr(first));
}

std::string run_log_path(std::string_view cwd, std::string_view run_id) {
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  return fmt::format("{}/{}/{}.log", cwd, texts::RUNS_FOLDER, run_id);
}

RunCommandResult run_command(const RunCommandArgs& args) {
  if (!valid_run_id(args.run_id)) throw AppError::other(std::string(texts::BAD_RUN_ID));
  if (blank(args.command)) throw AppError::other(std::string(texts::EMPTY_COMMAND));
  workspace::WorkspacePath where = workspace::resolve_workspace_path(args.cwd);
  const std::filesystem::path& folder = where.target;
  // The log folder is opened below the workspace folder without following links: a planted
  // `.orvu` link must not lead the log outside the workspace.
  auto runs =
      core::open_below(folder, *core::split_relative(texts::RUNS_FOLDER), core::Walk::Create);
  if (!runs) throw AppError::io_errno(errno);
  std::uint64_t timeout = clamp_run_timeout(args.timeout_secs);

  const std::string log_name = args.run_id + ".log";
  core::Fd log_fd(openat(runs->get(), log_name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!log_fd) throw AppError::io_errno(errno);
  RunLog log(std::move(log_fd));
  log.append(fmt::format(texts::LOG_HEADER, args.command, folder.string()));

  internal::TreeLaunch launch;
  launch.program = std::string(SHELL_PROGRAM);
  launch.argv = {std::string(SHELL_PROGRAM), "-c", args.command};
  launch.env = command_environment(folder.string());
  launch.cwd = folder.string();

  Clock::time_point started = Clock::now();
  std::optional<internal::ProcessTree> tree;
  try {
    tree.emplace(launch);
  } catch (const std::system_error& e) {
    throw AppError::other(
        fmt::format(texts::SHELL_NOT_STARTED, std::system_category().message(e.code().value())));
  }
  Pump out{tree->stdout_fd(), STDOUT_TAIL, {}, 0};
  Pump err{tree->stderr_fd(), STDERR_TAIL, {}, 0};
  Finish finish = supervise(*tree, out, err, log, std::chrono::seconds(timeout));
  out.finish();
  err.finish();
  tree.reset();

  RunCommandResult result;
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  result.exit_code = finish.exit_code;
  result.timed_out = finish.timed_out;
  log.footer(finish.timed_out
                 ? fmt::format(texts::LOG_KILLED, timeout)
                 : fmt::format(texts::LOG_EXIT, exit_text(finish.exit_code), result.duration_ms));
  result.stdout_tail = tail_text(out.tail, out.count, STDOUT_TAIL);
  result.stderr_tail = tail_text(err.tail, err.count, STDERR_TAIL);
  result.stdout_bytes = out.count;
  result.stderr_bytes = err.count;
  result.log_path = run_log_path(args.cwd, args.run_id);
  log::info(texts::TARGET_RUN, texts::RUN_LOG_LINE, exit_text(result.exit_code), result.timed_out,
            result.duration_ms, result.stdout_bytes, result.stderr_bytes);
  return result;
}

}  // namespace orvu::sandbox
