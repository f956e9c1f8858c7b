// ws_grep and ws_search over a generated workspace of 10,000 notes (about 40 MB), beside
// grep -rn (and find for names) over the same tree, all in one run with a warm page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/log.hpp"

// posix_spawnp below hands each child this process's environment, including the XDG_DATA_HOME set
// in generate.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int NOTES = 10'000;
// A note grows by whole lines until it holds at least this many bytes, so each ends a little above
// it.
constexpr size_t NOTE_BYTES = 4'000;
constexpr const char* ABSENT = "zyxwvutq";
// Appears only as the capitalised Sputterkammer that generate appends to notes 500, 1500 and so on
// up to 9500, so only a case-insensitive search finds it.
constexpr const char* RARE = "sputterkammer";  // in 10 notes

fs::path g_workspace;

// Removes the generated tree when the run ends.
struct TreeRemover {
  fs::path dir;
  // Runs during static destruction after the benchmarks end. Errors go into ec so that exit cannot
  // throw.
  ~TreeRemover() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
} g_tree;

// The multi-byte UTF-8 words make matching and case folding go beyond ASCII.
const std::vector<std::string> WORDS = {
    "wafer",     "chamber", "etch",       "plasma",   "recipe",   "pressure", "RF",
    "generator", "match",   "network",    "chuck",    "helium",   "leak",     "rate",
    "endpoint",  "the",     "and",        "was",      "after",    "PM",       "alarm",
    "Interlock", "pump",    "turbo",      "valve",    "throttle", "sensor",   "drift",
    "particle",  "count",   "uniformity", "CD",       "SEM",      "lot",      "tool",
    "robot",     "handoff", "load",       "lock",     "vent",     "purge",    "N2",
    "O2",        "CF4",     "sccm",       "mTorr",    "°C",       "µm",       "Überprüfung",
    "Kammer",    "ΔP",      "checked",    "replaced", "o-ring",   "gasket",   "log"};

void generate() {
  char tmpl[] = "/tmp/orvu-ws-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  g_tree.dir = dir;
  // The workspace path below is built inside this same temporary folder.
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  g_workspace = fs::path(dir) / "com.orvu.app" / "workspace";
  // The fixed seed makes every run generate the same notes.
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, WORDS.size() - 1);
  std::uniform_int_distribution<int> line_words(6, 14);
  size_t total = 0;
  for (int i = 0; i < NOTES; ++i) {
    fs::path folder = g_workspace / "space-1" / ("tool-" + std::to_string(i / 100));
    // i / 100 moves to a new folder exactly when i % 100 is 0, so each of the 100 tool folders is
    // created once, before its first note.
    if (i % 100 == 0) fs::create_directories(folder);
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    while (text.size() < NOTE_BYTES) {
      int n = line_words(rng);
      for (int w = 0; w < n; ++w) {
        text += WORDS[pick(rng)];
        text += w + 1 < n ? ' ' : '\n';
      }
    }
    if (i % 1000 == 500) text += "Sputterkammer gereinigt\n";
    std::ofstream(folder / ("note-" + std::to_string(i) + ".md"), std::ios::binary) << text;
    total += text.size();
  }
  std::fprintf(stderr, "workspace: %d notes, %.1f MB at %s\n", NOTES, total / 1e6,
               g_workspace.c_str());
}

void prepare_once() {
  static bool done = [] {
    orvu::log::init("warn");
    generate();
    return true;
  }();
  (void)done;
}

json call(const std::string& command, const json& args) {
  std::promise<orvu::core::Reply> promise;
  auto future = promise.get_future();
  orvu::core::Call c;
  c.command = command;
  c.args = {{"args", args}};
  // The reply may arrive on another thread. future.get below blocks until respond runs, and the
  // promise lives on this frame until then.
  c.respond = [&](orvu::core::Reply r) { promise.set_value(std::move(r)); };
  orvu::app::invoke_handler(std::move(c), nullptr);
  auto reply = future.get();
  // A failed command is only reported on stderr; its value is still returned and counted.
  if (!reply.ok)
    std::fprintf(stderr, "%s failed: %s\n", command.c_str(), reply.value.dump().c_str());
  return reply.value;
}

// Runs a program with its output discarded; its exit status.
int run(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to /dev/null, so standard error still reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The raw waitpid status is returned; the benchmarks only keep it from being optimized away.
  waitpid(pid, &status, 0);
  return status;
}

void grep_command(benchmark::State& state, const char* command, const char* query, int limit) {
  prepare_once();
  size_t hits = 0;
  for (auto _ : state) {
    json args = {{"query", query}};
    // A limit of 0 sends no limit argument at all.
    if (limit > 0) args["limit"] = limit;
    auto reply = call(command, args);
    std::string text = reply.dump();  // the page receives it as text
    // For an array reply this counts its entries. The count from the last iteration becomes the
    // results counter.
    hits = reply.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["results"] = static_cast<double>(hits);
}

// argv with "{}" standing for the workspace folder.
void external(benchmark::State& state, std::vector<std::string> argv) {
  prepare_once();
  // The substitution happens before the timed loop, so it is not measured.
  for (auto& a : argv)
    if (a == "{}") a = g_workspace.string();
  for (auto _ : state) benchmark::DoNotOptimize(run(argv));
}

void BM_ws_grep_absent(benchmark::State& s) {
  grep_command(s, "ws_grep", ABSENT, 0);
}
void BM_grep_rn_absent(benchmark::State& s) {
  external(s, {"grep", "-rn", ABSENT, "{}"});
}
void BM_grep_rni_absent(benchmark::State& s) {
  external(s, {"grep", "-rni", ABSENT, "{}"});
}
void BM_ws_grep_rare(benchmark::State& s) {
  grep_command(s, "ws_grep", RARE, 0);
}
void BM_grep_rni_rare(benchmark::State& s) {
  external(s, {"grep", "-rni", RARE, "{}"});
}
void BM_ws_grep_common_limit50(benchmark::State& s) {
  grep_command(s, "ws_grep", "wafer", 0);
}
void BM_ws_grep_unicode_limit50(benchmark::State& s) {
  grep_command(s, "ws_grep", "überprüfung kammer", 0);
}
// No ASCII letter to look for first: every line is lowered and searched.
void BM_ws_grep_greek_absent(benchmark::State& s) {
  grep_command(s, "ws_grep", "δδδ", 0);
}
void BM_ws_search_absent(benchmark::State& s) {
  grep_command(s, "ws_search", ABSENT, 0);
}
void BM_find_iname_absent(benchmark::State& s) {
  external(s, {"find", "{}", "-iname", std::string("*") + ABSENT + "*"});
}
void BM_ws_search_note_12(benchmark::State& s) {
  // As a name, note-12 occurs in note-12, note-120 to note-129 and note-1200 to note-1299: 111
  // notes.
  grep_command(s, "ws_search", "note-12", 0);
}

// Wall time is used because grep and find run in child processes, whose CPU time the benchmark
// thread does not count.
BENCHMARK(BM_ws_grep_absent)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grep_rn_absent)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grep_rni_absent)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ws_grep_rare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grep_rni_rare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ws_grep_common_limit50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ws_grep_unicode_limit50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ws_grep_greek_absent)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ws_search_absent)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_iname_absent)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ws_search_note_12)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
