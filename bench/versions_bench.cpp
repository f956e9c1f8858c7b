// The two unbounded reads of the versions folder: the walk of a space's repository history for
// one item (every commit is walked when the item rarely changes), and the trash list over a
// large trash.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "core/sync_lock.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "versions/history.hpp"
#include "versions/trash_list.hpp"

namespace {

namespace fs = std::filesystem;

// Made once per process by mkdtemp. Both benchmarks put their repositories and data folder below
// it, and nothing here removes it.
const fs::path& temp_root() {
  static const fs::path root = [] {
    char tmpl[] = "/tmp/orvu-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return root;
}

// A repository of `commits` commits, each changing a file of its own; the item's file changes
// in every `every`-th commit. Made in one go with git fast-import.
fs::path make_repository(int commits, int every) {
  fs::path dir = temp_root() / ("repo-" + std::to_string(commits) + "-" + std::to_string(every));
  // Google Benchmark calls a benchmark function more than once for the same arguments, so a
  // repository already built under this name is reused rather than imported again.
  if (fs::exists(dir)) return dir;
  fs::create_directories(dir);
  std::string init = "git init -q -b main " + dir.string();
  if (std::system(init.c_str()) != 0) std::abort();
  std::string cmd = "git -C " + dir.string() + " fast-import --quiet";
  FILE* pipe = popen(cmd.c_str(), "w");
  for (int i = 1; i <= commits; ++i) {
    std::string body = "change " + std::to_string(i);
    // Committer times are seconds since the epoch, one second apart, so history order follows
    // commit order.
    std::fprintf(pipe, "commit refs/heads/main\ncommitter Orvu on bench <b@x> %d +0000\n",
                 1700000000 + i);
    // Each commit's message is the four bytes of sync.
    std::fprintf(pipe, "data 4\nsync\n");
    std::fprintf(pipe, "M 100644 inline records/kb_nodes/other-%d.json\ndata %zu\n%s\n", i,
                 body.size(), body.c_str());
    // With every = 10 the item changes at commits 1, 11, 21 and so on, 100 times in 1000. With
    // 5000 and 500, or 20000 and 2000, it changes 10 times. every = 1 needs its own test because i
    // % 1 is always 0.
    if (i % every == 1 || every == 1)
      std::fprintf(pipe, "M 100644 inline workspace/item.md\ndata %zu\n%s\n", body.size(),
                   body.c_str());
  }
  // A non-zero close status from fast-import aborts the whole run.
  if (pclose(pipe) != 0) std::abort();
  return dir;
}

void BM_RepositoryWalk(benchmark::State& state) {
  const fs::path repo =
      make_repository(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t listed = 0;
  for (auto _ : state) {
    auto v = orvu::versions::repository_versions(repo, "workspace/item.md");
    listed = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_RepositoryWalk)
    ->Args({1000, 10})
    ->Args({5000, 500})
    ->Args({20000, 2000})
    ->Unit(benchmark::kMillisecond);

void BM_DeletedList(benchmark::State& state) {
  // The data folder and its 50,000 trash rows are made once, shared by all runs of this benchmark.
  static bool ready = [] {
    setenv("XDG_DATA_HOME", (temp_root() / "data").c_str(), 1);
    orvu::log::init("warn");
    orvu::db::setup_database();
    // The recursive CTE counts 1 to 50,000. i % 3 spreads the rows over three tables, record ids
    // repeat every 40,000 (i = 1 and i = 40,001 both give r1), odd i go to me and even i to other,
    // and the day cycles 1 to 28. For example, i = 7 gives investigations, r7, me, day 8, second
    // 7.
    orvu::db::run_sql_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO deleted_records (table_name, record_id, org_id, row_json, deleted_at) "
        "SELECT CASE i % 3 WHEN 0 THEN 'kb_nodes' WHEN 1 THEN 'investigations' ELSE "
        "'kb_links' END, 'r' || (i % 40000), CASE WHEN i % 2 THEN 'me' ELSE 'other' END, "
        "json_object('title', 'T' || i, 'parent_id', 'r' || (i / 2), 'document_id', NULL), "
        "printf('2025-01-%02dT00:00:%02d.000Z', 1 + i % 28, i % 60) FROM n");
    return true;
  }();
  (void)ready;
  // Set before the loop, so it stays outside the timed part.
  orvu::core::set_registry_context(std::string("me"));
  std::size_t listed = 0;
  for (auto _ : state) {
    auto entries = orvu::versions::deleted_list({"me"});
    listed = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_DeletedList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
