// Export of a space with 10,000 records: into an empty folder, again after 100 records changed
// (which must touch only those 100 files), and as a bundle, beside `zip -r` of the same folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/log.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "syncfmt/bundle_export.hpp"
#include "syncfmt/export_files.hpp"
#include "syncfmt/export_meta.hpp"
#include "syncfmt/export_records.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/target.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvu;
// This is the number of kb_nodes rows seeded for the space. Their rowids run from 1 to 10,000.
constexpr int RECORDS = 10'000;
// This matches the update's filter: rowid % 100 = 0 over rowids 1 to 10,000 selects 100, 200, …,
// 10,000, which is 100 rows.
constexpr int CHANGED = 100;
constexpr const char* SPACE = "user-1";

// A single instance is built lazily by setup(). It holds the temporary root that everything is
// written under, and app is the app data path passed to the export and to machine_identity.
struct Setup {
  fs::path root;
  fs::path app;
  Setup() {
    char tmpl[] = "/tmp/orvu-bench-export-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    app = root / "com.orvu.app";
    log::init("warn");
    db::setup_database();
    db::run_sql_batch(
        "BEGIN;"
        "INSERT INTO organizations (id, name, slug, kind) VALUES ('user-1', 'Dana', 'dana', "
        "'personal');"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(RECORDS) +
        ") INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) SELECT "
        "printf('node-%06d', x), 'user-1', 'fact', 'Chamber pressure check ' || x, 'After a wet "
        "clean the chamber pressure rises slowly; check the throttle valve, the O-rings of the "
        "lid and the foreline for leaks before qualifying tool ' || x || '.', "
        "'2026-01-01T00:00:00.000Z' FROM c;"
        "COMMIT;");
    core::set_registry_context(std::string(SPACE));
  }
  // The destructor runs at process exit, because the instance is static, and it removes the
  // database and every export folder and zip under root.
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  syncfmt::ExportContext context(const fs::path& folder) const {
    syncfmt::ExportContext ctx;
    ctx.root = folder;
    ctx.space_id = SPACE;
    ctx.app_data_dir = app;
    ctx.app_version = "bench";
    ctx.machine = core::machine_identity(app);
    ctx.kind = syncfmt::ExportKind::GitSync;
    return ctx;
  }
  // There are three steps in a fixed order. Records are exported inside one database run, then
  // space files are exported into the same report, and then the meta step takes that report by
  // move and returns the final one.
  syncfmt::ExportReport export_to(const fs::path& folder) const {
    syncfmt::FolderTarget target(folder);
    const auto ctx = context(folder);
    auto report = db::run_with_database(
        [&](const db::DbGuard& g) { return syncfmt::export_records(g, target, ctx); });
    syncfmt::export_space_files(target, ctx, report);
    return db::run_with_database([&](const db::DbGuard& g) {
      return syncfmt::export_space_meta(g, target, ctx, std::move(report));
    });
  }
};

// Construction, and with it the seeding of 10,000 rows, happens on the first call. Each benchmark
// makes that call before its timed loop, so seeding is never measured.
Setup& setup() {
  static Setup s;
  return s;
}

// This maps each path relative to folder to its modification time in nanoseconds. For example, 12
// s plus 5 ns becomes 12,000,000,005.
std::map<std::string, std::int64_t> mtimes(const fs::path& folder) {
  std::vector<std::string> files;
  syncfmt::list_files_recursive(folder, folder, {}, files);
  std::map<std::string, std::int64_t> out;
  for (const auto& f : files) {
    struct stat st {};
    ::stat((folder / f).c_str(), &st);
    // Nanosecond resolution lets a rewrite within the same second as the previous write still show
    // up as a change.
    out[f] = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
  return out;
}

void BM_ExportIntoEmptyFolder(benchmark::State& state) {
  const fs::path folder = setup().root / "empty";
  for (auto _ : state) {
    // Removing the folder is kept out of the timing, so every timed export starts from a folder
    // that does not exist.
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
    benchmark::DoNotOptimize(setup().export_to(folder));
  }
  state.counters["records"] = RECORDS;
}
BENCHMARK(BM_ExportIntoEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportAfter100Changes(benchmark::State& state) {
  const fs::path folder = setup().root / "changed";
  fs::remove_all(folder);
  // A full export before the loop means each timed round sees only that round's 100 changed
  // records.
  setup().export_to(folder);
  int round = 0;
  double touched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Each round appends another '!' to the titles and sets updated_at to now plus round seconds.
    // This way the timestamp differs from the previous round's even when two rounds fall within
    // one second.
    db::run_sql_batch(
        "UPDATE kb_nodes SET title = title || '!', updated_at = "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+" +
        std::to_string(round) + " seconds') WHERE rowid % 100 = 0");
    const auto before = mtimes(folder);
    state.ResumeTiming();
    benchmark::DoNotOptimize(setup().export_to(folder));
    state.PauseTiming();
    const auto after = mtimes(folder);
    touched = 0;
    for (const auto& [f, t] : after)
      if (f != "manifest.json" && !f.starts_with("machines/") && before.at(f) != t) ++touched;
    state.ResumeTiming();
  }
  state.counters["changed"] = CHANGED;
  // This reports the count from the last round only, since touched is reset in every round.
  state.counters["files_touched"] = touched;
}
BENCHMARK(BM_ExportAfter100Changes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportBundle(benchmark::State& state) {
  const fs::path dest = setup().root / "space.zip";
  for (auto _ : state)
    benchmark::DoNotOptimize(syncfmt::export_bundle(setup().app, SPACE, dest, nullptr));
  // This is the size of the bundle written by the last iteration.
  state.counters["bytes"] = static_cast<double>(fs::file_size(dest));
}
BENCHMARK(BM_ExportBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipDashROfTheFolder(benchmark::State& state) {
  const fs::path folder = setup().root / "empty";
  // The folder that BM_ExportIntoEmptyFolder left behind is reused when it exists. Otherwise the
  // folder is exported once, untimed.
  if (!fs::exists(folder)) setup().export_to(folder);
  const fs::path dest = setup().root / "zip-r.zip";
  // zip adds to an archive that already exists, so the old file is removed first and each run
  // builds a fresh archive. Running from inside the folder keeps the stored paths relative.
  const std::string command = "cd '" + folder.string() + "' && rm -f '" + dest.string() +
                              "' && zip -qr '" + dest.string() + "' .";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  state.counters["bytes"] = static_cast<double>(fs::file_size(dest));
}
BENCHMARK(BM_ZipDashROfTheFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
