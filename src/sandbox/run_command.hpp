// Shell commands: `run_command` runs one command line with /bin/bash -c in a folder of the
// workspace, waits for it at most a bounded time, keeps everything it prints in a log file
// inside that folder (".orvu/runs/<run_id>.log", capped at 10 MiB), and answers the exit code,
// the time taken, the tail of each output stream and the size of each stream.
//
// The command runs as a process tree (internal/process_tree.hpp): on a time-out, and in any
// case when the call ends, every process it started is killed, those that left its process
// group included. Once the shell itself has exited, output pipes still held open by a
// descendant are given 2 seconds before the tree is ended, so a call never waits forever.
//
// Thread safety: no shared state; calls run concurrently, each on the thread that makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fields.hpp"

namespace orvu::sandbox {

struct RunCommandArgs {
  std::string cwd;
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
  std::string run_id;
  static constexpr std::string_view record_name = "RunCommandArgs";
  static constexpr auto fields() {
    using R = RunCommandArgs;
    return std::tuple{json::required("cwd", &R::cwd), json::required("command", &R::command),
                      json::optional("timeout_secs", &R::timeout_secs),
                      json::required("run_id", &R::run_id)};
  }
};

struct RunCommandResult {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::string stdout_tail;
  std::string stderr_tail;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  std::string log_path;
  static constexpr std::string_view record_name = "RunCommandResult";
  static constexpr auto fields() {
    using R = RunCommandResult;
    return std::tuple{json::required("exit_code", &R::exit_code),
                      json::required("timed_out", &R::timed_out),
                      json::required("duration_ms", &R::duration_ms),
                      json::required("stdout_tail", &R::stdout_tail),
                      json::required("stderr_tail", &R::stderr_tail),
                      json::required("stdout_bytes", &R::stdout_bytes),
                      json::required("stderr_bytes", &R::stderr_bytes),
                      json::required("log_path", &R::log_path)};
  }
};

inline constexpr std::string_view SHELL_PROGRAM = "/bin/bash";
inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t MAX_TIMEOUT_SECS = 600;
inline constexpr std::size_t READ_CHUNK = 8192;
inline constexpr std::size_t STDOUT_TAIL = 20480;
inline constexpr std::size_t STDERR_TAIL = 8192;
inline constexpr std::uint64_t LOG_LIMIT = 10485760;

// Throws AppError with the texts of the command (see texts.hpp).
RunCommandResult run_command(const RunCommandArgs& args);

// 120 when absent, 0 becomes 1, at most 600.
std::uint64_t clamp_run_timeout(std::optional<std::uint64_t> secs);

// The result's text of a stream's kept tail: decoded leniently, and when the stream was longer
// than the limit, led by the omission line with the stream's full size.
std::string tail_text(std::string_view tail, std::uint64_t byte_count, std::size_t limit);

// "cwd" without its trailing slashes, then "/.orvu/runs/<run_id>.log".
std::string run_log_path(std::string_view cwd, std::string_view run_id);

}  // namespace orvu::sandbox
