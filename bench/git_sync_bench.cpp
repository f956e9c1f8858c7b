// A first git sync of a space with 10,000 records into an empty remote, then a sync after 100
// records changed, each beside `git add -A && git commit -q && git push -q` of the same working
// tree to the same local smart-HTTPS server. Run by hand; prints the times and the ratios.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "gitsync/cycle.hpp"
#include "gitsync/git_library.hpp"
#include "hosts/settings.hpp"
#include "support/git_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvu;
using Clock = std::chrono::steady_clock;
constexpr int RECORDS = 10'000;
constexpr int CHANGED = 100;
constexpr const char* SPACE = "user-1";
// The same token is given to the server, to the sync job and, as the URL password, to the plain
// clone.
constexpr const char* TOKEN = "bench-token";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The working tree without its .git, copied over the plain repository's tree.
void mirror_tree(const fs::path& from, const fs::path& to) {
  // Files that exist only under to are left in place. Only entries found under from are created or
  // overwritten.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), from);
    // Any entry whose first path component is .git is skipped and not descended into. The target
    // keeps its own repository data, and only the tracked content is copied.
    if (rel.begin()->string() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      fs::create_directories(to / rel);
    else
      fs::copy_file(it->path(), to / rel, fs::copy_options::overwrite_existing);
  }
}

// Seconds spent in each progress phase of a sync, in the order first seen.
struct PhaseTimes {
  // A vector rather than a map keeps phases in the order they were first seen. Lookup is a linear
  // scan, which is cheap for a handful of phases.
  std::vector<std::pair<std::string, double>> spent;
  std::string current;
  Clock::time_point since = Clock::now();

  // Entering the phase that is already open changes nothing, so the many progress calls of one
  // phase count as one stretch of time.
  void enter(std::string_view phase) {
    if (phase == current) return;
    close();
    current = std::string(phase);
    since = Clock::now();
  }
  // Time since entry is added to an existing entry of the same name, or appended as a new one. For
  // example, open 0.20 s, records 3.00 s, then records again for 1.00 s gives open 0.20 and
  // records 4.00.
  void close() {
    if (current.empty()) return;
    const double s = seconds_since(since);
    for (auto& [name, total] : spent)
      if (name == current) {
        total += s;
        current.clear();
        return;
      }
    spent.emplace_back(current, s);
    current.clear();
  }
  // print closes any open phase, skips phases under 0.01 s and then empties spent, so the same
  // object can be reused for another sync.
  void print(const char* what) {
    close();
    std::printf("  %s by phase:", what);
    for (const auto& [name, total] : spent)
      if (total >= 0.01) std::printf(" %s %.2f", name.c_str(), total);
    std::printf("\n");
    spent.clear();
  }
};

// The three commands short-circuit, so a failed add skips the commit and the push. The captured
// output is printed and the elapsed time is still returned.
double git_commit_push(const fs::path& dir) {
  const auto start = Clock::now();
  std::string out;
  if (test::run_git(dir, {"add", "-A"}, &out) != 0 ||
      test::run_git(dir, {"commit", "-q", "-m", "bench"}, &out) != 0 ||
      test::run_git(dir, {"push", "-q", "origin", "HEAD:main"}, &out) != 0)
    std::fprintf(stderr, "git failed: %s\n", out.c_str());
  return seconds_since(start);
}

}  // namespace

int main() {
  gitsync::init_git_library();
  log::init("warn");
  test::TempDir root;
  // The data folder must point at the temporary root before setup_database creates the database.
  setenv("XDG_DATA_HOME", root.path().c_str(), 1);
  const fs::path app = root.path() / "com.orvu.app";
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

  test::GitServer server(TOKEN);
  hosts::HostSettings settings;
  // The sync's HTTPS client is given the local server's CA file, so that it accepts that server's
  // certificate.
  settings.ca_bundle = test::GitServer::ca_file();
  hosts::set_host_settings_for_testing(settings);
  const std::string url = server.create_repo("orvu");
  // There are two repositories on the same server: url receives the sync, and plain_url receives
  // the plain git baseline.
  const std::string plain_url = server.create_repo("plain");

  gitsync::SyncJob job;
  job.token = TOKEN;
  job.data_dir = app;
  job.space_id = SPACE;
  job.app_version = "bench";
  job.run_db = gitsync::database_runner();
  job.folder = core::space_sync_dir(app, SPACE, false);
  job.config.remote = url;
  job.config.transport = "https";
  job.config.branch = "main";
  job.config.author_name = "Dana";
  job.config.author_email = "dana@example.com";
  job.config.include = {true, true, true};
  job.machine = core::machine_identity(app);
  job.mode = gitsync::SyncMode::Sync;
  PhaseTimes phases;
  // The import's and the export's per-table phases count as one, "records"; the rest of the
  // export falls in it too.
  job.progress = [&](std::string_view phase, std::uint64_t, std::uint64_t) {
    phases.enter(phase.starts_with("records:") ? "records" : phase);
  };
  // This working tree is what gets mirrored into the plain clone after each sync, so both pushes
  // carry the same files.
  const fs::path tree = job.folder.dir / "repo";

  auto start = Clock::now();
  // Entering "open" before the cycle starts charges the time before the first progress callback to
  // that phase.
  phases.enter("open");
  const auto first = gitsync::run_sync_cycle(job);
  const double sync_first = seconds_since(start);
  phases.close();
  // The phases are copied for later printing and then cleared. close has already cleared current,
  // so the second sync starts from nothing.
  auto first_phases = phases;
  phases.spent.clear();
  if (!first.report.pushed) std::fprintf(stderr, "first sync did not push\n");

  test::TempDir plain_dir;
  const fs::path plain = plain_dir.path() / "plain";
  std::string out;
  test::run_git(
      plain_dir.path(),
      {"clone", "-q", "https://u:" + std::string(TOKEN) + "@" + plain_url.substr(8), "plain"},
      &out);
  mirror_tree(tree, plain);
  const double git_first = git_commit_push(plain);

  // This changes the first 100 records of the space in id order. Their new updated_at makes the
  // second sync see exactly these records as changed.
  db::run_sql_batch(
      "UPDATE kb_nodes SET title = title || ' (rechecked)', updated_at = "
      "'2026-02-01T00:00:00.000Z' WHERE rowid IN (SELECT rowid FROM kb_nodes WHERE org_id = "
      "'user-1' ORDER BY id LIMIT " +
      std::to_string(CHANGED) + ");");
  start = Clock::now();
  phases.enter("open");
  const auto second = gitsync::run_sync_cycle(job);
  const double sync_second = seconds_since(start);
  phases.close();
  auto second_phases = phases;
  if (!second.report.pushed || !second.report.committed)
    std::fprintf(stderr, "second sync did not commit and push\n");
  // Mirroring again puts the same 100 changed files into the plain clone before its timed commit
  // and push.
  mirror_tree(tree, plain);
  const double git_second = git_commit_push(plain);

  std::printf("records %d, changed %d\n", RECORDS, CHANGED);
  // Each ratio is sync time over plain git time, so 1.0 means equal time.
  std::printf("first sync   %.2f s   git %.2f s   ratio %.2f (goal <= 1.5)\n", sync_first,
              git_first, sync_first / git_first);
  std::printf("100 changed  %.2f s   git %.2f s   ratio %.2f (goal <= 2.0)\n", sync_second,
              git_second, sync_second / git_second);
  first_phases.print("first sync");
  second_phases.print("100 changed");
  return 0;
}
