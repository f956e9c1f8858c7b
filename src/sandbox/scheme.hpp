// The "pyodide" scheme: serves the runner page and the installed runtime files to runner
// windows, and nothing to any other window. It never reaches the network: the page is built
// in, and a runtime file is served only when "installed.json" lists it (the installer writes
// that marker after every file matched its digest).
//
// Thread safety: serve_pyodide_request() may be called from any thread and never blocks; the
// request counts are under their own mutex, the disk work runs on the runtime, at most four
// requests at a time, in the order they came. The other functions have no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace orvu::sandbox {

inline constexpr std::string_view RUNNER_SCHEME = "pyodide";
// The origin under which the web view shows the scheme's pages.
inline constexpr std::string_view RUNNER_ORIGIN = "pyodide://localhost";
inline constexpr std::string_view RUNNER_PAGE_NAME = "host.html";
inline constexpr std::string_view PYTHON_RUN_PREFIX = "python-run-";

// "python-run-" followed by one or more ASCII digits and nothing else.
bool is_python_run_label(std::string_view label);

// The runner page's content-security policy.
const std::string& runner_page_policy();
// The runner page as served: its logic built in and the policy in place of "__POLICY__".
const std::string& runner_page();

// Requests of each window, for the 80-request allowance of a runner window. Holds at most 17
// labels: an 18th empties it.
class RequestCounts {
 public:
  // The window's count after this request.
  std::uint32_t count(std::string_view label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint32_t, std::less<>> counts_;
};

// The refusal of a request before any disk work (403 not a runner, 404 a query, 429 too many),
// or nothing and the requested name.
struct Admission {
  std::optional<int> refusal;
  std::string name;
};
Admission admit_pyodide_request(const shell::SchemeRequest& request, RequestCounts& counts);

// The answer for one admitted name from the runtime folder (the blocking part).
shell::SchemeResponse serve_pyodide_file(const std::filesystem::path& runtime_dir,
                                         std::string_view name);

// The scheme's handler, registered by start-up.
void serve_pyodide_request(const shell::SchemeRequest& request, shell::SchemeResponder respond);

}  // namespace orvu::sandbox
