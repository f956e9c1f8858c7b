/*
 * Runs Python jobs in hidden web view windows, one at a time. run() validates the job text, takes
 * the single-slot runner lock, gets a ready window from open_runner(), sends the job by script and
 * blocks on a OneShot keyed by a fresh token until read_report() delivers the page's answer.
 * Reports arrive as navigations to the report host: allows_navigation() cancels them after handing
 * the URL to read_report(), which routes each one by its fields to the pending slot under
 * "ready:<label>", "alive:<label>" or the job token. After each job the used window is destroyed,
 * the job generation is bumped, and prepare_next() loads the next window in the background,
 * dropping it after the idle time unless another job came first. cancel() either fails an owner's
 * running job at once or leaves a stop mark that run() checks once it has its window.
 */
#include "sandbox/runner.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "sandbox/internal/url.hpp"
#include "sandbox/internal/waiting.hpp"
#include "sandbox/runtime_files.hpp"
#include "sandbox/scheme.hpp"
#include "sandbox/texts.hpp"
#include "shell/shell.hpp"

namespace orvu::sandbox {

namespace {

using internal::LimiterHold;
using internal::OneShot;
using internal::Outcome;

// Fixed size of each hidden runner window, passed to create_hidden_window.
constexpr int RUNNER_WIDTH = 900;
constexpr int RUNNER_HEIGHT = 700;

std::string page_address() {
  return fmt::format("{}/{}", RUNNER_ORIGIN, RUNNER_PAGE_NAME);
}

// Makes the page navigate to the report host with r set to the encoded {"alive":true};
// allows_navigation() intercepts that navigation and read_report() answers the "alive:<label>"
// slot that open_runner() waits on.
std::string alive_probe_script() {
  return fmt::format("location.replace(\"https://{}/report?r={}\")", RUNNER_REPORT_HOST,
                     internal::encode_uri_component(R"({"alive":true})"));
}

// The job as the page receives it: a JSON text that is also a valid script expression.
std::string job_script(const nlohmann::json& job) {
  std::string text = job.dump();
  std::string out;
  out.reserve(text.size() + 32);
  out += "window.__orvuRun(";
  // Each three-byte UTF-8 sequence for U+2028 or U+2029 becomes a six-character escape, and i += 2
  // plus the loop's ++i steps past all three bytes. Because JSON structure is ASCII, such bytes
  // can only sit inside a string, where the escape decodes back to the same character.
  for (size_t i = 0; i < text.size(); ++i) {
    // U+2028 and U+2029 end a line in older script grammars; JSON leaves them raw.
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  out += ")";
  return out;
}

bool has_window(shell::Shell& shell, const std::string& label) {
  std::vector<std::string> labels = shell.window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The work runs on the pool: it may wait for a window or a lock.
void after(std::chrono::milliseconds delay, std::function<void()> work) {
  core::Runtime::instance().post_after(delay, std::move(work));
}

}  // namespace

// Held through a shared_ptr so pool tasks and navigation rules can keep weak pointers that do
// nothing once the runner is gone.
struct PythonRunner::State : std::enable_shared_from_this<State> {
  explicit State(RunnerDeps d) : deps(std::move(d)) {}

  RunnerDeps deps;
  // Set by the destructor; background prepare tasks check it and stop.
  std::atomic<bool> closed{false};

  std::mutex pending_mutex;
  // Waiting receivers by key: "ready:<label>", "alive:<label>", or a job's token.
  std::map<std::string, std::shared_ptr<OneShot>, std::less<>> pending;
  std::mutex prepared_mutex;
  // Label of a window that reported ready and has not yet been given a job.
  std::optional<std::string> prepared;
  std::mutex current_mutex;
  // The running job, read by cancel() and by read_report() when a report is too large.
  std::optional<std::string> current_token;
  std::optional<std::string> current_owner;
  std::mutex counts_mutex;
  // Jobs per owner that are waiting or running; an owner has an entry only while its count is at
  // least 1.
  std::map<std::string, std::uint32_t, std::less<>> owner_counts;
  std::mutex marks_mutex;
  // Owners asked to stop before their job got a window.
  std::set<std::string, std::less<>> stop_marks;
  internal::FairLimiter runner_lock{1};
  // Bumped after each job; prepare and idle-drop tasks carry the generation they were made for and
  // do nothing once it has moved on.
  std::atomic<std::uint64_t> job_generation{0};
  // Numbers new window labels so none repeats, e.g. "python-run-1", then "python-run-2".
  std::atomic<std::uint64_t> label_counter{0};

  // Replaces any slot under the same key. It must be called before the event that answers it,
  // because finish() drops outcomes for unknown keys.
  std::shared_ptr<OneShot> expect(const std::string& key) {
    auto slot = std::make_shared<OneShot>();
    std::lock_guard lock(pending_mutex);
    pending[key] = slot;
    return slot;
  }
  void forget(const std::string& key) {
    std::lock_guard lock(pending_mutex);
    pending.erase(key);
  }
  // Unknown keys, and receivers that stopped listening, drop the outcome.
  void finish(std::string_view key, Outcome outcome) {
    std::shared_ptr<OneShot> slot;
    {
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(key);
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    // The outcome is sent after the lock is released, so pending_mutex is never held while a
    // waiter is woken.
    slot->send(std::move(outcome));
  }

  std::optional<std::string> take_prepared() {
    std::lock_guard lock(prepared_mutex);
    // Returns and clears in one step, so only one caller gets the label.
    return std::exchange(prepared, std::nullopt);
  }
  std::optional<std::string> prepared_label() {
    std::lock_guard lock(prepared_mutex);
    return prepared;
  }
  void set_prepared(std::optional<std::string> label) {
    std::lock_guard lock(prepared_mutex);
    prepared = std::move(label);
  }

  void count_in(const std::string& owner) {
    std::lock_guard lock(counts_mutex);
    ++owner_counts[owner];
  }
  void count_out(const std::string& owner) {
    std::lock_guard counts(counts_mutex);
    auto it = owner_counts.find(owner);
    if (it == owner_counts.end()) return;
    // Removing the last job erases the owner's entry instead of leaving a zero count.
    if (it->second <= 1) {
      owner_counts.erase(it);
      // A mark never outlives its owner's last job.
      std::lock_guard marks(marks_mutex);
      stop_marks.erase(owner);
    } else {
      --it->second;
    }
  }
  bool take_stop_mark(const std::string& owner) {
    std::lock_guard lock(marks_mutex);
    return stop_marks.erase(owner) > 0;
  }

  shell::Shell& shell_or_fail(const std::string& label) {
    // An empty shell function and a null shell both throw WINDOW_NOT_CREATED naming the label.
    shell::Shell* shell = deps.shell ? deps.shell() : nullptr;
    if (!shell) throw AppError::other(fmt::format(texts::WINDOW_NOT_CREATED, label));
    return *shell;
  }

  // A runner that has reported ready; called under the runner lock.
  std::string open_runner() {
    // A prepared window is reused only if the shell still lists it and it answers the alive probe
    // within probe_wait; otherwise it is destroyed and forgotten, and a fresh one is made.
    if (std::optional<std::string> label = prepared_label()) {
      shell::Shell* shell = deps.shell ? deps.shell() : nullptr;
      if (shell && has_window(*shell, *label)) {
        std::string key = "alive:" + *label;
        std::shared_ptr<OneShot> alive = expect(key);
        std::optional<Outcome> answer;
        // If the probe script cannot be started, answer stays empty and the window counts as dead.
        if (shell->evaluate_script(*label, alive_probe_script(), [](shell::ScriptResult) {}))
          answer = alive->wait_for(deps.times.probe_wait);
        forget(key);
        if (answer && answer->ok) return *label;
        shell->destroy_window(*label);
      }
      set_prepared(std::nullopt);
    }

    // The pre-increment makes the first label "python-run-1", which passes is_python_run_label,
    // the check the scheme requires before serving a window.
    std::string label = fmt::format("{}{}", PYTHON_RUN_PREFIX, ++label_counter);
    std::string key = "ready:" + label;
    // The ready slot exists before the window does, so a ready report that arrives before
    // create_hidden_window returns is not dropped.
    std::shared_ptr<OneShot> ready = expect(key);
    shell::Shell& shell = shell_or_fail(label);
    shell::HiddenWindowOptions options;
    options.title = std::string(texts::RUNNER_TITLE);
    options.width = RUNNER_WIDTH;
    options.height = RUNNER_HEIGHT;
    std::weak_ptr<State> weak = weak_from_this();
    // The rule keeps only a weak pointer; once State is gone it refuses every navigation.
    options.navigation = [weak, label](std::string_view url) {
      auto self = weak.lock();
      return self && self->allows_navigation(label, url);
    };
    if (!shell.create_hidden_window(label, page_address(), std::move(options))) {
      forget(key);
      throw AppError::other(fmt::format(texts::WINDOW_NOT_CREATED, label));
    }
    // Blocks for up to ready_wait (45 s by default) while the runner lock is held; a fatal report
    // ends the wait early.
    std::optional<Outcome> answer = ready->wait_for(deps.times.ready_wait);
    if (answer && answer->ok) {
      // finish() has already removed the ready slot; the label stays prepared until run() claims
      // it.
      set_prepared(label);
      return label;
    }
    forget(key);
    shell.destroy_window(label);
    // An answer here can only be a fatal report's text; no answer means the page did not get ready
    // in time.
    throw AppError::other(answer ? answer->text : std::string(texts::RUNTIME_SLOW));
  }

  bool allows_navigation(std::string_view label, std::string_view url) {
    internal::UrlParts target = internal::split_url(url);
    // Reports are read and then cancelled, so a report never unloads the runner page.
    if (target.has_authority && target.host == RUNNER_REPORT_HOST) {
      read_report(url, label);
      return false;
    }
    if (target.scheme == "blob" || target.scheme == "about") return true;
    internal::UrlParts page = internal::split_url(page_address());
    // Only the runner page itself passes, matched by scheme, host and path; the query is not
    // compared.
    return target.scheme == page.scheme && target.host == page.host && target.path == page.path;
  }

  void read_report(std::string_view url, std::string_view label) {
    std::optional<std::string> value =
        internal::first_query_value(internal::split_url(url).query, "r");
    if (!value) return;
    std::optional<std::string> token;
    {
      std::lock_guard lock(current_mutex);
      token = current_token;
    }
    // An oversize report is never parsed; the current job, if any, fails with REPORT_TOO_LARGE.
    if (value->size() > RUNNER_REPORT_LIMIT) {
      if (token) finish(*token, {false, std::string(texts::REPORT_TOO_LARGE)});
      return;
    }
    // Depth is checked before parsing. Parsing with exceptions off yields a discarded value on bad
    // text, which is not an object and is ignored.
    if (json::nests_deeper_than(*value, json::MAX_NESTING)) return;
    nlohmann::json report = nlohmann::json::parse(*value, nullptr, false);
    if (!report.is_object()) return;
    auto is_true = [&](const char* key) {
      auto it = report.find(key);
      return it != report.end() && it->is_boolean() && it->get<bool>();
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = report.find(key);
      if (it == report.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // Fields are tried in order (ready, alive, fatal, token) and the first match wins, so a report
    // with "ready" true and a token only answers the ready slot.
    if (is_true("ready")) {
      finish(fmt::format("ready:{}", label), {true, *value});
    } else if (is_true("alive")) {
      finish(fmt::format("alive:{}", label), {true, *value});
    } else if (auto fatal = text("fatal")) {
      // A fatal report fails its window's ready wait with the RUNTIME_FATAL text.
      finish(fmt::format("ready:{}", label), {false, fmt::format(texts::RUNTIME_FATAL, *fatal)});
    } else if (auto job = text("token")) {
      // The job's slot is keyed by the token run() put into the job; a token with no pending slot
      // is dropped by finish().
      finish(*job, {true, *value});
    }
  }

  // Runs on the pool. The generation must still be the one run() produced; otherwise a later job
  // has taken over.
  void prepare_next(std::uint64_t generation) {
    std::weak_ptr<State> weak = weak_from_this();
    core::Runtime::instance().post([weak, generation] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      LimiterHold hold(self->runner_lock);
      if (self->job_generation.load() != generation || self->closed) return;
      try {
        // A failed preparation is dropped; the next run() opens its own window.
        self->open_runner();
      } catch (const AppError&) {
        return;
      }
      // The lock is released for the idle wait so a job can claim the prepared window meanwhile.
      hold.release();
      after(self->deps.times.idle_keep, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        LimiterHold again(self->runner_lock);
        // If any job ended since, the generation differs and nothing is dropped; otherwise the
        // idle window is taken and destroyed after idle_keep (240 s by default).
        if (self->job_generation.load() != generation) return;
        std::optional<std::string> label = self->take_prepared();
        shell::Shell* shell = self->deps.shell ? self->deps.shell() : nullptr;
        if (label && shell && has_window(*shell, *label)) shell->destroy_window(*label);
      });
    });
  }
};

bool is_valid_input_file_name(std::string_view name) {
  // Refuses ".", ".." and every name starting with a dot; the 255 limit counts bytes, not
  // characters.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::uint64_t clamp_job_timeout(std::uint64_t ms) {
  // For example 0 and 500 become 1000, and 300000 becomes 120000.
  return std::clamp(ms, MIN_JOB_MS, MAX_JOB_MS);
}

PythonRunner::PythonRunner(RunnerDeps deps) : state_(std::make_shared<State>(std::move(deps))) {}

PythonRunner::~PythonRunner() {
  // Pool tasks still holding the state see this and stop preparing windows.
  state_->closed = true;
}

PythonRunner& PythonRunner::instance() {
  // A function-local static, built on the first call.
  static PythonRunner runner(RunnerDeps{[] { return shell::current_shell(); },
                                        [] { return python_runtime_installed(); }, RunnerTimes{}});
  return runner;
}

bool PythonRunner::allows_navigation(std::string_view label, std::string_view url) {
  return state_->allows_navigation(label, url);
}

void PythonRunner::read_report(std::string_view url, std::string_view label) {
  state_->read_report(url, label);
}

std::string PythonRunner::run(std::string_view job_text, std::uint64_t timeout_ms,
                              const std::optional<std::string>& owner) {
  State& s = *state_;
  // A missing check function counts as not installed.
  if (!s.deps.runtime_installed || !s.deps.runtime_installed())
    throw AppError::other(std::string(texts::NOT_DOWNLOADED));
  nlohmann::json job;
  // Depth is checked first, so deeply nested text is refused without being parsed.
  if (json::nests_deeper_than(job_text, json::MAX_NESTING))
    throw AppError::other(fmt::format(texts::NOT_A_JOB, texts::TOO_DEEP));
  try {
    job = json::parse_strict(job_text);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(texts::NOT_A_JOB, e.detail()));
  }
  // The job must be an object with a string "code"; "files" is optional and only checked when it
  // is an array.
  auto code = job.is_object() ? job.find("code") : job.end();
  if (!job.is_object() || code == job.end() || !code->is_string())
    throw AppError::other(std::string(texts::JOB_NEEDS_CODE));
  if (auto files = job.find("files"); files != job.end() && files->is_array()) {
    for (const auto& file : *files) {
      auto name = file.is_object() ? file.find("name") : file.end();
      if (!file.is_object() || name == file.end() || !name->is_string() ||
          !is_valid_input_file_name(name->get_ref<const std::string&>()))
        throw AppError::other(std::string(texts::BAD_INPUT_FILE));
    }
  }

  // The owner's count is released whatever the outcome.
  struct Counted {
    State& s;
    const std::optional<std::string>& owner;
    Counted(State& st, const std::optional<std::string>& o) : s(st), owner(o) {
      if (owner) s.count_in(*owner);
    }
    ~Counted() {
      if (owner) s.count_out(*owner);
    }
  } counted(s, owner);

  // The owner was counted before this wait, so cancel() can mark a job that is still queued. The
  // lock is held through opening the window, the job wait and the window's destruction.
  LimiterHold hold(s.runner_lock);
  std::string label = s.open_runner();
  // A stop asked for while the job waited: the runner stays prepared for the next job.
  if (owner && s.take_stop_mark(*owner)) throw AppError::other(std::string(texts::STOPPED));
  // Clearing the prepared label stops a later open_runner() from probing or reusing this window
  // while it runs the job.
  s.set_prepared(std::nullopt);

  // The fresh token keys the reply slot and travels inside the job for the page to echo back.
  std::string token = core::new_uuid_v4();
  job["token"] = token;
  std::shared_ptr<OneShot> reply = s.expect(token);
  {
    std::lock_guard lock(s.current_mutex);
    s.current_token = token;
    s.current_owner = owner;
  }
  shell::Shell* shell = s.deps.shell ? s.deps.shell() : nullptr;
  // The page's entry answers a promise, which the web view cannot hand back as a value: only a
  // script that could not be started at all ends the job here.
  if (!shell || !shell->evaluate_script(label, job_script(job), [](shell::ScriptResult) {}))
    s.finish(token, {false, fmt::format(texts::WINDOW_GONE, label)});
  // For example, a timeout_ms of 500 waits 1000 ms.
  std::optional<Outcome> outcome =
      reply->wait_for(std::chrono::milliseconds(clamp_job_timeout(timeout_ms)));

  {
    std::lock_guard lock(s.current_mutex);
    s.current_token.reset();
    s.current_owner.reset();
  }
  // The bump makes earlier prepare and idle-drop tasks stand down.
  std::uint64_t generation = ++s.job_generation;
  // On a timeout the slot is removed so a late report is dropped; with an outcome, finish() has
  // already removed it.
  if (!outcome) s.forget(token);
  // Each window serves one job.
  if (shell) shell->destroy_window(label);
  // prepare_next()'s task takes the lock itself, so the lock is released first.
  hold.release();
  s.prepare_next(generation);

  // A timeout is a normal result, not an error.
  if (!outcome) return R"({"timed_out":true})";
  if (!outcome->ok) throw AppError::other(outcome->text);
  return outcome->text;
}

bool PythonRunner::cancel(std::string_view owner) {
  State& s = *state_;
  std::optional<std::string> token;
  {
    std::lock_guard lock(s.current_mutex);
    // Only the running job of this exact owner is stopped here.
    if (s.current_token && s.current_owner && *s.current_owner == owner) token = s.current_token;
  }
  if (token) {
    // run() wakes with STOPPED and then destroys the window as usual.
    s.finish(*token, {false, std::string(texts::STOPPED)});
    return true;
  }
  {
    std::lock_guard lock(s.counts_mutex);
    // An owner with no waiting or running job has nothing to stop.
    if (s.owner_counts.find(owner) == s.owner_counts.end()) return false;
  }
  std::lock_guard lock(s.marks_mutex);
  // The mark stays until run() consumes it or the owner's last job ends in count_out().
  s.stop_marks.emplace(owner);
  return true;
}

}  // namespace orvu::sandbox
