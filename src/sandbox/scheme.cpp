/*
 * Answers requests on the runner scheme. admit_pyodide_request() refuses non-runner windows,
 * queries and windows past their allowance without touching the disk; serve_pyodide_request() then
 * hands the admitted name to a pool task that holds one of four serve slots and reads the runtime
 * folder through serve_pyodide_file(). The runner page is assembled once from a template and a
 * logic text and served with its content-security policy; any other name must be a runtime file
 * listed in the marker.
 */
#include "sandbox/scheme.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "sandbox/internal/waiting.hpp"
#include "sandbox/runtime_files.hpp"

namespace orvu::sandbox {

extern const std::string_view RUNNER_PAGE_TEMPLATE;
extern const std::string_view RUNNER_PAGE_LOGIC;

namespace {

// A runner window may make 80 requests; the 81st gets 429.
constexpr std::uint32_t REQUESTS_PER_WINDOW = 80;
constexpr std::size_t LABELS_KEPT = 16;
constexpr std::uint64_t SERVE_SLOTS = 4;

shell::SchemeResponse status_only(int status) {
  return shell::SchemeResponse{status, {}, {}};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string_view content_type(std::string_view name) {
  if (name.ends_with(".mjs") || name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".wasm")) return "application/wasm";
  if (name.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

RequestCounts& process_counts() {
  static RequestCounts counts;
  return counts;
}

internal::FairLimiter& serve_slots() {
  static internal::FairLimiter slots(SERVE_SLOTS);
  return slots;
}

}  // namespace

bool is_python_run_label(std::string_view label) {
  if (!label.starts_with(PYTHON_RUN_PREFIX)) return false;
  std::string_view digits = label.substr(PYTHON_RUN_PREFIX.size());
  // For example "python-run-12" passes, while "python-run-" and "python-run-1a" fail.
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string& runner_page_policy() {
  static const std::string policy = fmt::format(
      "default-src 'none'; script-src pyodide: {0} 'wasm-unsafe-eval' 'unsafe-eval' "
      "'unsafe-inline'; connect-src pyodide: {0}; img-src data: blob:; style-src 'unsafe-inline'; "
      "worker-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
      "form-action 'none'",
      RUNNER_ORIGIN);
  return policy;
}

const std::string& runner_page() {
  static const std::string page = [] {
    std::string text(RUNNER_PAGE_TEMPLATE);
    replace_all(text, "/*__RUNNER_LOGIC__*/", RUNNER_PAGE_LOGIC);
    replace_all(text, "__POLICY__", runner_page_policy());
    return text;
  }();
  return page;
}

std::uint32_t RequestCounts::count(std::string_view label) {
  std::lock_guard lock(mutex_);
  // With 17 labels held, an 18th new label clears the map and starts at 1; labels already present
  // keep their counts.
  if (counts_.size() > LABELS_KEPT && counts_.find(label) == counts_.end()) counts_.clear();
  auto it = counts_.try_emplace(std::string(label), 0).first;
  // The count saturates at the largest uint32 value instead of wrapping to 0.
  if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
  return it->second;
}

Admission admit_pyodide_request(const shell::SchemeRequest& request, RequestCounts& counts) {
  if (request.webview.empty() || !is_python_run_label(request.webview)) return {403, {}};
  // A query is refused before counting, so it does not use up the window's allowance.
  if (request.has_query) return {404, {}};
  if (counts.count(request.webview) > REQUESTS_PER_WINDOW) return {429, {}};
  std::string_view path = request.path;
  // "/host.html" becomes "host.html"; a path without a leading slash gives an empty name, which
  // serve_pyodide_file() answers with 404.
  return {std::nullopt, path.starts_with('/') ? std::string(path.substr(1)) : std::string()};
}

shell::SchemeResponse serve_pyodide_file(const std::filesystem::path& runtime_dir,
                                         std::string_view name) {
  if (name == RUNNER_PAGE_NAME) {
    return {200,
            {{"Content-Type", "text/html; charset=utf-8"},
             {"Content-Security-Policy", runner_page_policy()},
             {"Cache-Control", "no-store"}},
            runner_page()};
  }
  // The marker and ".part" names are refused even if the marker lists them.
  if (!is_runtime_file_name(name) || name == MARKER_FILE || name.ends_with(".part"))
    return status_only(404);
  std::optional<std::vector<std::string>> listed = installed_files(runtime_dir);
  if (!listed || std::find(listed->begin(), listed->end(), name) == listed->end())
    return status_only(404);
  std::optional<std::string> body = core::read_file_if(runtime_dir / name);
  if (!body) return status_only(404);
  return {200, {{"Content-Type", std::string(content_type(name))}}, std::move(*body)};
}

void serve_pyodide_request(const shell::SchemeRequest& request, shell::SchemeResponder respond) {
  Admission admission = admit_pyodide_request(request, process_counts());
  if (admission.refusal) {
    respond(status_only(*admission.refusal));
    return;
  }
  core::Runtime::instance().post([name = std::move(admission.name), respond = std::move(respond)] {
    internal::LimiterHold slot(serve_slots());
    shell::SchemeResponse response = status_only(500);
    try {
      std::optional<std::filesystem::path> dir;
      try {
        dir = python_runtime_dir();
      } catch (const AppError&) {
      }
      // Without a resolvable folder, only the runner page can be served.
      response = dir                        ? serve_pyodide_file(*dir, name)
                 : name == RUNNER_PAGE_NAME ? serve_pyodide_file({}, name)
                                            : status_only(404);
    } catch (const std::exception&) {
      response = status_only(500);
    }
    // The slot is freed before responding, so a slow responder does not hold up other requests.
    slot.release();
    respond(std::move(response));
  });
}

}  // namespace orvu::sandbox
