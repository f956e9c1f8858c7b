// A whole export of a small space into a folder, as a git sync runs it: the tree, the files'
// contents, the bookkeeping, and a second export that touches nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/pending_counts.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs whole exports of the fixture space into a folder target, then checks the written tree, the
// report's counts, the record files, the manifest and the sync bookkeeping tables. SetUp builds
// the space once per test with make_space. Each run() makes a new FolderTarget over the same repo
// folder, so a second export in one test meets the files of the first. mtime_ns reads a path's
// modification time in nanoseconds with lstat, so a link's own time is read, and a path that
// cannot be read gives 0; tests compare these times to tell whether a file was rewritten.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override { fixture::make_space(app_.app_dir()); }
  // Resets the registry context to none after each test, so nothing set during one test carries
  // into the next.
  void TearDown() override { core::set_registry_context(std::nullopt); }
  fs::path root() const { return app_.root() / "repo"; }
  // Every call builds its target and git-sync context afresh, but the root is the same, so later
  // runs see earlier output.
  ExportReport run() {
    FolderTarget target(root());
    return fixture::run_export(target, fixture::git_sync_context(app_.app_dir(), root()));
  }
  // The first member counts items not yet in the repository; the second holds a time string when
  // something is pending and is empty when nothing is.
  PendingCounts pending() {
    return db::run_with_database([&](const db::DbGuard& db) {
      return space_pending_counts(db, fixture::ME, app_.app_dir(), INCLUDE_ALL);
    });
  }
  // Returns only the row object of the record file, dropping its ts and machine fields.
  json record(const std::string& rel) {
    return read_record_file(test::read_file(root() / rel)).row;
  }
  test::TempAppData app_;
};

TEST_F(Export, FolderTreeContentsAndBookkeeping) {
  EXPECT_EQ(pending().pending, 8u);  // 2 nodes, 2 documents, 1 chat, 2 attachments, 1 file
  const ExportReport r = run();
  // This id names the file under machines/ and is stamped into each record's machine field.
  const std::string me = core::machine_identity(app_.app_dir()).id;
  // The two files whose sources are missing (lost.pdf and attachment a2) have no entry under
  // files/, while the moved/ and restored/ entries come from the fixture's one move and one
  // restore.
  EXPECT_EQ(fixture::tree(root()), (std::vector<std::string>{
                                       "README.md",
                                       "files/attachments/c1/a1/img.png",
                                       "files/documents/manual.pdf",
                                       "files/figures/d1/p1.png",
                                       "files/figures/d1/sub/p2.png",
                                       "machines/" + me + ".json",
                                       "manifest.json",
                                       "moved/machine/eq-1.json",
                                       "records/chat_attachments/a1.json",
                                       "records/chat_attachments/a2.json",
                                       "records/chat_sessions/c1.json",
                                       "records/kb_documents/d1.json",
                                       "records/kb_documents/d2.json",
                                       "records/kb_nodes/n1.json",
                                       "records/kb_nodes/n2.json",
                                       "restored/kb_nodes/n1.json",
                                       "workspace/notes/a.md",
                                   }));
  // Seven records: 2 nodes, 2 documents, 1 chat and 2 attachments; the eighth pending item counted
  // above is the workspace file, which is not a record.
  EXPECT_EQ(r.records, 7u);
  // One entry per synced table, 21 in all, including tables with no rows such as
  // equipment_registry.
  EXPECT_EQ(r.per_table.size(), 21u);
  EXPECT_EQ(r.per_table.at("kb_nodes"), 2u);
  EXPECT_EQ(r.per_table.at("equipment_registry"), 0u);
  // Only manual.pdf lands under files/documents.
  EXPECT_EQ(r.documents, 1u);
  // Both figures go, with the nested sub/ folder kept in their path.
  EXPECT_EQ(r.figures, 2u);
  // Only a1's image is copied; a2's source is missing and shows up in missing_files instead.
  EXPECT_EQ(r.attachments, 1u);
  EXPECT_EQ(r.workspace_files, 1u);
  EXPECT_EQ(r.moves, 1u);
  // The document outside the application data folder is never copied, only reported.
  EXPECT_EQ(r.missing_files, (std::vector<std::string>{"documents/lost.pdf", "attachments/c1/a2"}));

  EXPECT_EQ(record("records/kb_documents/d1.json").at("file_path"), "manual.pdf");
  // The record keeps the absolute file_path as stored, and no copy of that file appears in the
  // tree.
  EXPECT_EQ(record("records/kb_documents/d2.json").at("file_path"), "/etc/passwd");
  // The copy holds the same bytes as the source.
  EXPECT_EQ(test::read_file(root() / "files/documents/manual.pdf"), "%PDF-1.4 manual");
  const Record n1 = read_record_file(test::read_file(root() / "records/kb_nodes/n1.json"));
  // A record file carries the row's time and this machine's id alongside the row.
  EXPECT_EQ(n1.ts, fixture::T1);
  EXPECT_EQ(n1.machine, me);
  EXPECT_EQ(n1.row.at("title"), "Pump");
  const Manifest m = read_manifest(test::read_file(root() / "manifest.json"));
  EXPECT_EQ(m.format, 3u);  // the space carries a restore
  EXPECT_EQ(m.counts.at("records"), 7u);
  EXPECT_EQ(m.counts.at("workspace_files"), 1u);
  // The README is written with exactly the texts::README contents.
  EXPECT_EQ(test::read_file(root() / "README.md"), texts::README);

  // The bookkeeping says the repository holds all of it: nothing is pending any more.
  EXPECT_EQ(pending(), (PendingCounts{0, std::nullopt}));
  // The workspace file is recorded by its path with the person's folder (user-1) stripped, and its
  // ts is the same file_fingerprint the folder tests check: source mtime in milliseconds, a bar,
  // then the short hash of the contents.
  EXPECT_EQ(test::sql_rows("SELECT record_id, ts FROM sync_seen WHERE table_name = 'workspace'"),
            json::array({json::array(
                {"notes/a.md",
                 file_fingerprint(app_.app_dir() / "workspace/user-1/notes/a.md", "# A\n")})}));

  // A second export of the unchanged space touches no file.
  std::map<std::string, std::int64_t> times;
  // Every file but the manifest and the machine file is held to the untouched check.
  for (const auto& f : fixture::tree(root()))
    if (f != "manifest.json" && !f.starts_with("machines/")) times[f] = mtime_ns(root() / f);
  const ExportReport again = run();
  EXPECT_EQ(again.records, 7u);
  // A rerun over its own output finds no stale record of this machine.
  EXPECT_EQ(again.stale_removed, 0u);
  // Equal nanosecond times show each identical file was skipped, not rewritten.
  for (const auto& [f, t] : times) EXPECT_EQ(mtime_ns(root() / f), t) << f;

  // One edit: one record pending, then rewritten alone.
  test::sql_run(
      "UPDATE kb_nodes SET title = 'Pump 2', updated_at = '2026-04-01T00:00:00Z' "
      "WHERE id = 'n1'");
  // The single pending item reports the edit's updated_at, given back with milliseconds.
  EXPECT_EQ(pending(), (PendingCounts{1, "2026-04-01T00:00:00.000Z"}));
  run();
  // Exactly one file changes: n1's record; every other timed file keeps its time.
  for (const auto& [f, t] : times)
    EXPECT_EQ(mtime_ns(root() / f) != t, f == "records/kb_nodes/n1.json") << f;
  EXPECT_EQ(pending().pending, 0u);
}

// A file name holding a backslash cannot go into the sync folder: each such file is listed in
// missing_files under its repository path, and the counts of its kind match the first test, so the
// other files still go.
TEST_F(Export, ANameNoSyncFolderHoldsIsReportedAndTheRestGoes) {
  fixture::put(app_.app_dir() / "workspace/user-1/notes/a\\b.md", "back");
  fixture::put(app_.app_dir() / "figures/d1/p\\3.png", "fig");
  fixture::put(app_.app_dir() / "chat-attachments/c1/a1/x\\y.png", "att");
  const ExportReport r = run();
  EXPECT_EQ(r.workspace_files, 1u);
  EXPECT_EQ(r.figures, 2u);
  EXPECT_EQ(r.attachments, 1u);
  EXPECT_EQ(test::read_file(root() / "workspace/notes/a.md"), "# A\n");
  const std::vector<std::string> missing(r.missing_files.begin(), r.missing_files.end());
  for (const std::string name :
       {"workspace/notes/a\\b.md", "figures/d1/p\\3.png", "attachments/c1/a1/x\\y.png"})
    EXPECT_NE(std::find(missing.begin(), missing.end(), name), missing.end()) << name;
  // Only the good workspace file is recorded as seen.
  EXPECT_EQ(test::sql_rows("SELECT record_id FROM sync_seen WHERE table_name = 'workspace'"),
            json::parse(R"([["notes/a.md"]])"));
}

// Stale removal deletes a record file only when its machine field is this machine and its row is
// not in the space; another machine's file, an unparsable file and one whose machine is not a
// string are all kept, as is the live n1.
TEST_F(Export, StaleRecordsOfThisMachineOnly) {
  run();
  const std::string me = core::machine_identity(app_.app_dir()).id;
  // Record fields in order: table, id, ts (none), machine, row.
  fixture::put(root() / "records/kb_nodes/mine.json",
               write_record_file({"kb_nodes", "mine", std::nullopt, me, json::object()}));
  fixture::put(root() / "records/kb_nodes/theirs.json",
               write_record_file({"kb_nodes", "theirs", std::nullopt, "other", json::object()}));
  fixture::put(root() / "records/kb_nodes/broken.json", "{");
  fixture::put(root() / "records/kb_nodes/number.json", R"({"machine": 5})");
  const ExportReport r = run();
  EXPECT_EQ(r.stale_removed, 1u);
  EXPECT_FALSE(fs::exists(root() / "records/kb_nodes/mine.json"));
  for (const char* f : {"theirs.json", "broken.json", "number.json", "n1.json"})
    EXPECT_TRUE(fs::exists(root() / "records/kb_nodes" / f)) << f;
}

TEST_F(Export, DeletionsTravelAsTombstones) {
  run();
  test::sql_run("DELETE FROM kb_nodes WHERE id = 'n2'");
  test::sql_run("DELETE FROM kb_nodes WHERE id = 'n3'");  // another space's, never exported
  // Only n2's deletion counts; n3 never belonged to this space.
  EXPECT_EQ(pending().pending, 1u);
  fs::remove(app_.app_dir() / "workspace/user-1/notes/a.md");
  // A workspace file removed from disk adds one more pending item.
  EXPECT_EQ(pending().pending, 2u);
  const ExportReport r = run();
  // The node deletion becomes a tombstone, while the workspace file is removed from the repository
  // and counted as workspace_removed.
  EXPECT_EQ(r.tombstones, 1u);
  EXPECT_EQ(r.workspace_removed, 1u);
  const Tombstone t = read_tombstone_file(test::read_file(root() / "tombstones/kb_nodes/n2.json"));
  EXPECT_EQ(t.machine, core::machine_identity(app_.app_dir()).id);  // NULL machine: this one
  EXPECT_FALSE(fs::exists(root() / "records/kb_nodes/n2.json"));
  EXPECT_FALSE(fs::exists(root() / "workspace/notes/a.md"));
  EXPECT_FALSE(fs::exists(root() / "tombstones/kb_nodes/n3.json"));
  EXPECT_EQ(pending().pending, 0u);
  // Once the tombstone is written, its bookkeeping row is marked carried.
  EXPECT_EQ(test::sql_rows("SELECT carried FROM sync_tombstones WHERE record_id = 'n2'"),
            json::parse("[[1]]"));
}

TEST_F(Export, IncludeFlagsAndFreshRepository) {
  FolderTarget target(root());
  ExportContext ctx = fixture::git_sync_context(app_.app_dir(), root());
  // With these flags, document files and chat attachment records are left out, while figures and
  // chat sessions still go.
  ctx.include = core::SyncInclude{false, true, false};
  ctx.kind = ExportKind::FreshRepository;
  ctx.root.reset();
  // An already carried tombstone in the bookkeeping; a fresh repository still gets no tombstones
  // folder.
  test::sql_run(
      "INSERT INTO sync_tombstones (table_name, record_id, carried, space_id) VALUES "
      "('kb_nodes', 'old', 1, 'user-1')");
  const ExportReport r = fixture::run_export(target, ctx);
  EXPECT_FALSE(fs::exists(root() / "files/documents"));
  EXPECT_TRUE(fs::exists(root() / "files/figures/d1/p1.png"));  // figures go whatever documents
  EXPECT_FALSE(fs::exists(root() / "records/chat_attachments"));
  EXPECT_TRUE(fs::exists(root() / "records/chat_sessions/c1.json"));
  EXPECT_EQ(r.per_table.count("chat_attachments"), 0u);
  EXPECT_EQ(r.tombstones, 0u);
  EXPECT_FALSE(fs::exists(root() / "tombstones"));
  // A start over never writes format 3 because of restores, and keeps no bookkeeping.
  EXPECT_EQ(read_manifest(test::read_file(root() / "manifest.json")).format, 1u);
  // A fresh-repository export leaves sync_seen empty.
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM sync_seen"), json::parse("[[0]]"));
}

}  // namespace
}  // namespace orvu::syncfmt
