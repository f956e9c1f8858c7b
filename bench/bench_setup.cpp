// The database set-up runs at every start, so its cost on a current database is start-up time.
// Measured on a database that is current and empty (seeded, no knowledge) and on one holding
// 100,000 kb_nodes rows with their full-text index consistent, so that no step has work to do;
// each step is also measured alone on the large one to show which step a regression sits in.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/app_data.hpp"
#include "core/log.hpp"
#include "db/attachment_cleanup.hpp"
#include "db/drift_repair.hpp"
#include "db/fts.hpp"
#include "db/migrations.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "db/triggers.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int NODE_COUNT = 100000;

// The prepared folders, removed when the process ends.
struct Roots {
  std::map<int, std::string> by_nodes;
  ~Roots() {
    std::error_code ec;
    for (const auto& [nodes, root] : by_nodes) fs::remove_all(root, ec);
  }
};

// One prepared app data folder per kind, made once and kept for the process.
void use_database(int nodes) {
  static Roots all;
  auto& roots = all.by_nodes;
  auto found = roots.find(nodes);
  if (found == roots.end()) {
    char tmpl[] = "/tmp/orvu-bench-setup-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    orvu::log::init("warn");
    orvu::db::setup_database();
    if (nodes > 0) {
      // The index triggers keep kb_nodes_fts in step with every row inserted here.
      orvu::db::run_sql_batch(
          "BEGIN;"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
          std::to_string(nodes) +
          ") INSERT INTO kb_nodes (id, org_id, node_type, title, content, aliases) "
          "SELECT printf('node-%06d', x), 'org-1', 'fact', 'Chamber pressure check ' || x, "
          "'After a wet clean the chamber pressure rises slowly; check the throttle valve, the "
          "O-rings of the lid and the foreline for leaks before qualifying tool ' || x || '.', "
          "json_array('alias ' || x) FROM c;"
          "COMMIT;");
      orvu::db::setup_database();  // a start that finds the rows: afterwards all is current
    }
    found = roots.emplace(nodes, root).first;
  }
  setenv("XDG_DATA_HOME", found->second.c_str(), 1);
  orvu::db::setup_database();
}

void BM_SetupChain(benchmark::State& state) {
  use_database(static_cast<int>(state.range(0)));
  for (auto _ : state) orvu::db::setup_database();
}
BENCHMARK(BM_SetupChain)->Arg(0)->Arg(NODE_COUNT)->Unit(benchmark::kMillisecond);

template <void (*Step)()>
void BM_Step(benchmark::State& state) {
  use_database(NODE_COUNT);
  for (auto _ : state) Step();
}

void schema_text() {
  orvu::db::run_sql_batch(orvu::db::SCHEMA_SQL);
}
void attachment_cleanup() {
  orvu::db::cleanup_attachment_files(orvu::core::app_data_dir());
}

BENCHMARK(BM_Step<schema_text>)->Name("Step/schema_text")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step<orvu::db::ensure_tombstone_triggers>)
    ->Name("Step/tombstone_triggers")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step<orvu::db::run_schema_drift_repair>)
    ->Name("Step/drift_repair")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step<orvu::db::ensure_fts>)->Name("Step/fts")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step<orvu::db::ensure_migrations>)
    ->Name("Step/migrations")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Step<attachment_cleanup>)
    ->Name("Step/attachment_cleanup")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
