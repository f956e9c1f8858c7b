// The cost of one db_execute call from the dispatcher to its answer, beside the same statement
// run straight through the SQLite C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/sql_commands.hpp"

namespace {

using nlohmann::json;

// Every caller binds ?1 to 5000, so this reads exactly one row: the one with id 5000.
constexpr const char* POINT = "SELECT id, name, value FROM bench WHERE id = ?1";
// With ?1 bound to 5000 this covers ids 5000 to 5099, which is 100 rows, because the table holds
// ids 1 to 10,000.
constexpr const char* HUNDRED = "SELECT id, name, value FROM bench WHERE id BETWEEN ?1 AND ?1 + 99";

// The static local is initialised only once per process, so every benchmark here shares one
// temporary data folder and one bench table. XDG_DATA_HOME is set before setup_database so that
// the database is created under that folder.
void prepare_once() {
  static bool done = [] {
    char tmpl[] = "/tmp/orvu-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    orvu::log::init("warn");
    orvu::db::setup_database();
    // Row x gets name 'name-x' and value x * 0.5. For example, the row with id 5000 has value
    // 2500.0.
    orvu::db::run_sql_batch(
        "CREATE TABLE bench (id INTEGER PRIMARY KEY, name TEXT, value REAL);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
        "INSERT INTO bench SELECT x, 'name-' || x, x * 0.5 FROM c;");
    return true;
  }();
  (void)done;
}

// call blocks on the future until respond has run, possibly on another thread, and then returns
// the reply's value. That wait is also why the reference capture of promise in respond stays
// valid.
json call(const json& args) {
  std::promise<orvu::core::Reply> promise;
  auto future = promise.get_future();
  orvu::core::Call c;
  c.command = "db_execute";
  c.args = args;
  c.respond = [&](orvu::core::Reply r) { promise.set_value(std::move(r)); };
  orvu::app::invoke_handler(std::move(c), nullptr);
  return future.get().value;
}

void run_dispatcher(benchmark::State& state, const char* sql) {
  prepare_once();
  // The page sends JSON text and reads JSON text back: both are part of the cost.
  std::string text = json{{"args", {{"sql", sql}, {"params", {5000}}, {"method", "all"}}}}.dump();
  for (auto _ : state) {
    auto reply = call(json::parse(text));
    std::string out = reply.dump();
    benchmark::DoNotOptimize(out);
  }
}

// From the call's text to its answer's text, as the worker thread delivers it: the benchmark's
// own wake-up while it waits for the answer is left out.
void run_dispatcher_until_answer(benchmark::State& state, const char* sql) {
  prepare_once();
  std::string text = json{{"args", {{"sql", sql}, {"params", {5000}}, {"method", "all"}}}}.dump();
  for (auto _ : state) {
    std::promise<std::chrono::steady_clock::duration> promise;
    auto future = promise.get_future();
    // The clock starts before the parse, so the parse is counted. It stops inside respond, on the
    // thread that delivers the answer, before the promise wakes this thread.
    auto start = std::chrono::steady_clock::now();
    orvu::core::Call c;
    c.command = "db_execute";
    c.args = json::parse(text);
    c.respond = [&](orvu::core::Reply r) {
      std::string out = r.value.dump();
      benchmark::DoNotOptimize(out);
      promise.set_value(std::chrono::steady_clock::now() - start);
    };
    orvu::app::invoke_handler(std::move(c), nullptr);
    // This reported duration replaces the benchmark's own clock, because the benchmark is
    // registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(future.get()).count());
  }
}

// The inline work, run on a worker: what moving to another thread costs beyond the hand-off.
void BM_InlineOnWorker(benchmark::State& state) {
  prepare_once();
  std::string text = json{{"args", {{"sql", POINT}, {"params", {5000}}, {"method", "all"}}}}.dump();
  for (auto _ : state) {
    std::promise<std::chrono::steady_clock::duration> promise;
    auto future = promise.get_future();
    // The clock starts inside the posted task, so the wait in the queue and the hand-off are left
    // out. Only the work as it runs on the worker thread is counted, which can be set beside
    // BM_InlinePoint.
    orvu::core::Runtime::instance().post([&] {
      auto start = std::chrono::steady_clock::now();
      auto args = json::parse(text);
      // args["args"] unwraps the outer object that the page's text carries, leaving the fields
      // that DbExecuteArgs is read from.
      auto reply = orvu::db::db_execute(orvu::json::read<orvu::db::DbExecuteArgs>(args["args"]));
      std::string out = reply.dump();
      benchmark::DoNotOptimize(out);
      promise.set_value(std::chrono::steady_clock::now() - start);
    });
    state.SetIterationTime(std::chrono::duration<double>(future.get()).count());
  }
}
BENCHMARK(BM_InlineOnWorker)->UseManualTime();

void BM_AnswerPoint(benchmark::State& s) {
  run_dispatcher_until_answer(s, POINT);
}
void BM_Answer100Rows(benchmark::State& s) {
  run_dispatcher_until_answer(s, HUNDRED);
}
BENCHMARK(BM_AnswerPoint)->UseManualTime();
BENCHMARK(BM_Answer100Rows)->UseManualTime();

void run_c_api(benchmark::State& state, const char* sql) {
  prepare_once();
  for (auto _ : state) {
    // The statement is prepared and finalised inside each iteration, so its compile cost is part
    // of every measurement, as it is on the other paths.
    orvu::db::run_with_database([&](const orvu::db::DbGuard& c) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v3(c.connection(), sql, -1, 0, &stmt, nullptr);
      sqlite3_bind_int64(stmt, 1, 5000);
      std::int64_t sum = 0;
      // All three columns of every row are read, and DoNotOptimize keeps those reads from being
      // dropped, so the same values are fetched as on the JSON paths.
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        sum += sqlite3_column_int64(stmt, 0);
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
        benchmark::DoNotOptimize(sqlite3_column_double(stmt, 2));
      }
      sqlite3_finalize(stmt);
      benchmark::DoNotOptimize(sum);
    });
  }
}

// The same work without the hand-off to a worker thread: what the thread switch costs.
void run_inline(benchmark::State& state, const char* sql) {
  prepare_once();
  std::string text = json{{"args", {{"sql", sql}, {"params", {5000}}, {"method", "all"}}}}.dump();
  for (auto _ : state) {
    auto args = json::parse(text);
    // This is the same parse, execute and dump as in the worker task, but run on the benchmark's
    // own thread.
    auto reply = orvu::db::db_execute(orvu::json::read<orvu::db::DbExecuteArgs>(args["args"]));
    std::string out = reply.dump();
    benchmark::DoNotOptimize(out);
  }
}

void BM_InlinePoint(benchmark::State& s) {
  run_inline(s, POINT);
}
void BM_Inline100Rows(benchmark::State& s) {
  run_inline(s, HUNDRED);
}
// Real time is used so that these compare on the same wall-clock basis as the dispatcher runs.
BENCHMARK(BM_InlinePoint)->UseRealTime();
BENCHMARK(BM_Inline100Rows)->UseRealTime();

void BM_DispatcherPoint(benchmark::State& s) {
  run_dispatcher(s, POINT);
}
void BM_CApiPoint(benchmark::State& s) {
  run_c_api(s, POINT);
}
void BM_Dispatcher100Rows(benchmark::State& s) {
  run_dispatcher(s, HUNDRED);
}
void BM_CApi100Rows(benchmark::State& s) {
  run_c_api(s, HUNDRED);
}

// The dispatcher's work runs on another thread, so only wall-clock time captures it. CPU time of
// the benchmark thread would mostly be time spent waiting.
BENCHMARK(BM_DispatcherPoint)->UseRealTime();
BENCHMARK(BM_CApiPoint)->UseRealTime();
BENCHMARK(BM_Dispatcher100Rows)->UseRealTime();
BENCHMARK(BM_CApi100Rows)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
