// The full import of a sync folder of 10,000 records (500 machines, 1,500 documents, 8,000
// knowledge nodes): into an empty database, again into the same database (every record
// unchanged), and with 100 nodes changed on both computers since the last sync. Each timed
// import runs on a database prepared while the clock is paused.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/record_files.hpp"
#include "syncimport/context.hpp"
#include "syncimport/full_import.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/source.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvu;

constexpr int MACHINES = 500;
constexpr int DOCUMENTS = 1500;
constexpr int NODES = 8000;
// 10,000 records in all.
constexpr int RECORDS = MACHINES + DOCUMENTS + NODES;
constexpr int CHANGED = 100;
// Three timestamps in increasing order: the shared base write, the local edit, and the remote edit
// and export.
constexpr const char* T10 = "2026-03-01T10:00:00.000Z";
constexpr const char* T11 = "2026-03-01T11:00:00.000Z";
constexpr const char* T12 = "2026-03-01T12:00:00.000Z";

std::string temp_root() {
  char tmpl[] = "/tmp/orvu-bench-import-XXXXXX";
  return mkdtemp(tmpl);
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes records/<table>/<id>.json, stamped with the row's updated_at and machine m2, the computer
// named in the manifest.
void record(const fs::path& root, const std::string& table, const json& row) {
  const std::string id = row["id"];
  put(root / "records" / table / (id + ".json"),
      syncfmt::write_record_file({table, id, row["updated_at"].get<std::string>(), "m2", row}));
}

// Ids are zero-padded to five digits so string order matches number order, which the id <
// 'node-00100' update depends on; document_id cycles over the 1,500 documents.
json node(int i, const char* ts, const std::string& content) {
  return {{"id", fmt::format("node-{:05}", i)},
          {"org_id", "org-1"},
          {"document_id", fmt::format("doc-{:05}", i % DOCUMENTS)},
          {"node_type", "fact"},
          {"title", fmt::format("Chamber pressure check {}", i)},
          {"content", content},
          {"metadata", "{}"},
          {"created_at", T10},
          {"updated_at", ts}};
}

// The folder another computer exported; `changed` of its nodes carry a later edit.
fs::path make_folder(int changed) {
  const fs::path root = temp_root();
  syncfmt::Manifest m;
  m.format = 1;
  m.app_version = "0.3.2";
  m.org_id = "org-1";
  // m2 is the exporting computer; run_import imports as m1, so the two differ.
  m.machine = {"m2", "Lab PC", T10};
  m.exported_at = T12;
  m.counts = syncfmt::manifest_counts({});
  put(root / "manifest.json", syncfmt::write_manifest(m));
  for (int i = 0; i < MACHINES; ++i)
    record(root, "equipment_registry",
           {{"id", fmt::format("reg-{:05}", i)},
            {"org_id", "org-1"},
            {"equipment_key", fmt::format("etch-{:05}", i)},
            {"display_name", "Etch"},
            {"aliases", "[]"},
            {"created_at", T10},
            {"updated_at", T10}});
  for (int i = 0; i < DOCUMENTS; ++i)
    record(root, "kb_documents",
           {{"id", fmt::format("doc-{:05}", i)},
            {"org_id", "org-1"},
            {"filename", fmt::format("m{}.pdf", i)},
            {"original_name", "Manual.pdf"},
            {"mime_type", "application/pdf"},
            {"file_path", fmt::format("/x/m{}.pdf", i)},
            {"file_size", 1000},
            {"uploaded_by", "user-1"},
            {"created_at", T10},
            {"updated_at", T10}});
  // With changed = 100, nodes node-00000 to node-00099 carry the later timestamp and new content,
  // the rest the base ones.
  for (int i = 0; i < NODES; ++i)
    record(root, "kb_nodes",
           i < changed ? node(i, T12, "Edited there.") : node(i, T10, "The throttle valve."));
  return root;
}

// Both folders are written once per process and reused by every iteration.
struct Fixture {
  fs::path original = make_folder(0);
  fs::path edited = make_folder(CHANGED);
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each call makes a new temp folder and points XDG_DATA_HOME at it, so setup_database starts from
// empty.
void fresh_database() {
  const std::string root = temp_root();
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  db::setup_database();
}

// Imports as machine m1: the preflight check yields the manifest and a report, which
// import_sync_folder then fills in within one database session.
syncimport::ImportReport run_import(const fs::path& folder) {
  syncimport::ImportContext ctx;
  ctx.space_id = "org-1";
  ctx.machine = {"m1", "Desk", T10};
  // Derived from XDG_DATA_HOME as last set, so run_import follows fresh_database.
  ctx.app_data_dir = fs::path(getenv("XDG_DATA_HOME")) / "com.orvu.app";
  ctx.app_version = "0.3.2";
  syncimport::Source source(folder);
  auto [manifest, report] = syncimport::check_import_source(source, ctx);
  db::run_with_database([&](const db::DbGuard& db) {
    syncimport::import_sync_folder(db, source, ctx, manifest.machine.name, report);
  });
  return report;
}

// kIsIterationInvariantRate multiplies by iterations and divides by time, so 10,000 records per
// import becomes records per second.
void rate(benchmark::State& state) {
  state.counters["records/s"] =
      benchmark::Counter(RECORDS, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ImportIntoEmpty(benchmark::State& state) {
  log::init("warn");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_database();
    state.ResumeTiming();
    auto report = run_import(fixture().original);
    // A wrong count marks the run as an error rather than reporting its time.
    if (report.inserted != RECORDS) state.SkipWithError("not every record was inserted");
  }
  rate(state);
}
BENCHMARK(BM_ImportIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportUnchanged(benchmark::State& state) {
  log::init("warn");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_database();
    // An untimed first import, so the timed one finds every record already present.
    run_import(fixture().original);
    state.ResumeTiming();
    auto report = run_import(fixture().original);
    if (report.unchanged != RECORDS) state.SkipWithError("records changed on a second import");
  }
  rate(state);
}
BENCHMARK(BM_ImportUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportChangedOnBothSides(benchmark::State& state) {
  log::init("warn");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_database();
    run_import(fixture().original);
    // A local edit to node-00000 through node-00099 at the middle timestamp, so these 100 nodes
    // changed on both sides since the base.
    db::run_sql_batch(
        fmt::format("UPDATE kb_nodes SET content = 'Edited here.', updated_at = '{}' WHERE id < "
                    "'node-{:05}'",
                    T11, CHANGED));
    state.ResumeTiming();
    auto report = run_import(fixture().edited);
    // Each of the 100 nodes edited on both sides should count as one conflict.
    if (report.conflicts != CHANGED) state.SkipWithError("the edits did not meet");
  }
  rate(state);
}
BENCHMARK(BM_ImportChangedOnBothSides)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
