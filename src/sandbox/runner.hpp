// The Python calculation runner: hands each job to a hidden, network-less web view whose page
// (served on the "pyodide" scheme) hosts the Python runtime, waits for the page's report and
// answers with it. The back end never runs Python itself: it keeps runner windows, delivers a
// job by one script evaluation, matches the report that comes back (a navigation to the report
// host, intercepted by the window's navigation rule) and bounds every wait.
//
// Each runner window serves one job and is destroyed after it; the next one is loaded in
// advance and kept for 240 seconds. Jobs run strictly one at a time, first come, first served.
// A job's owner may stop it: at once when it is running, or as soon as it gets its runner.
//
// Thread safety: run() blocks its calling thread (up to the ready wait plus the job's time
// limit); cancel(), read_report() and allows_navigation() never wait and may be called from any
// thread. The maps, the marks and the current job have their own short-held mutexes; the
// runner lock is the only one held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::shell {
class Shell;
}

namespace orvu::sandbox {

inline constexpr std::string_view RUNNER_REPORT_HOST = "runner-report.invalid";
inline constexpr std::size_t RUNNER_REPORT_LIMIT = 1'500'000;
inline constexpr std::uint64_t MIN_JOB_MS = 1'000;
inline constexpr std::uint64_t MAX_JOB_MS = 120'000;

struct RunnerTimes {
  std::chrono::milliseconds ready_wait{45'000};
  std::chrono::milliseconds probe_wait{3'000};
  std::chrono::milliseconds idle_keep{240'000};
};

struct RunnerDeps {
  std::function<shell::Shell*()> shell;
  std::function<bool()> runtime_installed;
  RunnerTimes times;
};

class PythonRunner {
 public:
  explicit PythonRunner(RunnerDeps deps);
  ~PythonRunner();
  PythonRunner(const PythonRunner&) = delete;
  PythonRunner& operator=(const PythonRunner&) = delete;

  // The process's runner: the current shell and the real runtime folder.
  static PythonRunner& instance();

  // The page's report text, or {"timed_out":true}. Throws AppError(Other) with the runner's
  // texts.
  std::string run(std::string_view job_text, std::uint64_t timeout_ms,
                  const std::optional<std::string>& owner);
  // True when a job of that owner was stopped or marked to stop.
  bool cancel(std::string_view owner);

  // The navigation rule of the runner window `label` (allow or cancel); a report is read here.
  bool allows_navigation(std::string_view label, std::string_view url);
  void read_report(std::string_view url, std::string_view label);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// 1 to 255 bytes, not beginning with ".", no control characters (below U+0020, U+007F to
// U+009F), no "/" or "\".
bool is_valid_input_file_name(std::string_view name);

std::uint64_t clamp_job_timeout(std::uint64_t ms);

}  // namespace orvu::sandbox
