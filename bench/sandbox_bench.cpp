// The cost of the sandbox's two ways of running work: run_command of `true` beside `bash -c true`
// started directly, and (with the GTK shell and a display) python_run of print(1+1) from the
// call to its report, on a prepared runner and from cold (a runner loading the runtime, whose
// files are served from the local runtime folder).
//
// The Python cases need the runtime's files in build/test-data/pyodide-314.0.7 (scripts/setup
// --tests) and a display; without either they are skipped.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "core/log.hpp"
#include "sandbox/run_command.hpp"
#include "sandbox/runtime_files.hpp"

#ifdef ORVU_WITH_GTK
#include "context/app_context.hpp"
#include "shell/gtk/desktop.hpp"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void prepare_once() {
  static bool done = [] {
    char tmpl[] = "/tmp/orvu-bench-sandbox-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    orvu::log::init("warn");
    return true;
  }();
  (void)done;
}

void run_command_true(benchmark::State& state) {
  prepare_once();
  orvu::sandbox::RunCommandArgs args{"", "true", 10, "bench"};
  for (auto _ : state) benchmark::DoNotOptimize(orvu::sandbox::run_command(args));
}
BENCHMARK(run_command_true)->Unit(benchmark::kMillisecond);

void bash_true_directly(benchmark::State& state) {
  char bash[] = "/bin/bash";
  char dash_c[] = "-c";
  char cmd[] = "true";
  char* argv[] = {bash, dash_c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(bash_true_directly)->Unit(benchmark::kMillisecond);

#ifdef ORVU_WITH_GTK

const fs::path RUNTIME_DATA = fs::path(ORVU_SOURCE_DIR) / "build/test-data/pyodide-314.0.7";

// The desktop, started once as the program starts it, and the runtime copied into place.
orvu::gtk::GtkDesktop* desktop() {
  static orvu::gtk::GtkDesktop* made = []() -> orvu::gtk::GtkDesktop* {
    if (!getenv("DISPLAY") || !fs::exists(RUNTIME_DATA / "pyodide.asm.wasm")) return nullptr;
    prepare_once();
    fs::path dir = orvu::sandbox::python_runtime_dir();
    fs::create_directories(dir);
    json files = json::array();
    for (const auto& f : orvu::sandbox::RUNTIME_FILES) {
      fs::copy_file(RUNTIME_DATA / f.name, dir / f.name, fs::copy_options::overwrite_existing);
      files.push_back(f.name);
    }
    std::ofstream(dir / "installed.json") << json{{"files", files}, {"version", "314.0.7"}}.dump();
    auto* d = new orvu::gtk::GtkDesktop({"orvu-bench"});
    orvu::app::configure_desktop(*d);
    if (d->build(orvu::context::ensure_app_context())) return nullptr;
    d->ready();
    return d;
  }();
  return made;
}

void spin_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One print(1+1) from the call to its report, the main loop turning meanwhile.
double python_print_seconds() {
  std::promise<orvu::core::Reply> promise;
  auto future = promise.get_future();
  orvu::core::Call c;
  c.command = "python_run";
  c.args = {{"job", R"j({"code":"print(1+1)"})j"}, {"timeoutMs", 60000}};
  c.respond = [&](orvu::core::Reply r) { promise.set_value(std::move(r)); };
  auto start = std::chrono::steady_clock::now();
  orvu::app::invoke_handler(std::move(c), desktop());
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!future.get().ok) return -1;
  return seconds;
}

void python_run_prepared(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("needs a display and the runtime's files");
  python_print_seconds();  // leaves a runner loading for the next job
  for (auto _ : state) {
    state.PauseTiming();
    spin_for(std::chrono::seconds(10));  // the next runner is ready well within this
    state.ResumeTiming();
    state.SetIterationTime(python_print_seconds());
  }
}
BENCHMARK(python_run_prepared)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void python_run_cold(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("needs a display and the runtime's files");
  for (auto _ : state) {
    // No runner kept: close the one the last job prepared.
    state.PauseTiming();
    spin_for(std::chrono::seconds(10));  // the preparation after the last job has ended
    for (const std::string& label : desktop()->window_labels())
      if (label.starts_with("python-run-")) desktop()->destroy_window(label);
    spin_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
    state.SetIterationTime(python_print_seconds());
  }
}
BENCHMARK(python_run_cold)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
