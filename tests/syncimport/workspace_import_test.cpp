// Workspace files of a sync folder reaching the local workspace: added, updated, kept both with
// the other machine's name, parted files, removals only in a git sync, and hostile paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "import_fixture.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/parts.hpp"
#include "syncimport/workspace_import.hpp"

namespace orvu::syncimport::test {
namespace {

namespace fs = std::filesystem;

// Local paths resolve inside the personal space's workspace under the app directory, and sync_seen
// rows for table 'workspace' hold the fingerprint of the last exchanged bytes for each path.
class WorkspaceImport : public ImportTest {
 protected:
  fs::path local(const std::string& relative) const {
    return app_.app_dir() / "workspace" / PERSONAL / relative;
  }
  void put_local(const std::string& relative, const std::string& bytes) {
    fs::create_directories(local(relative).parent_path());
    orvu::test::write_file(local(relative), bytes);
  }
  // The seen mark that an earlier exchange of these bytes at this path would have left.
  void mark_exchanged(const std::string& relative, const std::string& bytes) {
    // INSERT OR REPLACE lets a later call overwrite the mark for the same path. The fingerprint is
    // taken from the local file at that path together with the given bytes.
    sql("INSERT OR REPLACE INTO sync_seen (table_name, record_id, ts, space_id) VALUES "
        "('workspace', ?1, ?2, ?3)",
        {relative, syncfmt::file_fingerprint(local(relative), bytes), PERSONAL});
  }
  // Returns JSON null when the path has no seen row, which is how the tests check that nothing was
  // recorded.
  json seen(const std::string& relative) {
    return value("SELECT ts FROM sync_seen WHERE table_name = 'workspace' AND record_id = ?1",
                 {relative});
  }
  // repository=true imports as a git sync, and false as a bundle. The machine name is what
  // incoming kept-both copies are named after.
  ImportReport run(bool repository = false, std::string machine = "Lab PC") {
    ImportReport report;
    ImportContext ctx = context();
    ctx.repository = repository;
    // The import runs inside one database guard, so the tests read its results only after it has
    // finished.
    db::run_with_database([&](const db::DbGuard& db) {
      import_workspace_files(db, Source(folder_.root()), ctx, machine, report);
    });
    return report;
  }
};

// A path unknown locally is written as-is, and its fingerprint becomes the seen mark.
TEST_F(WorkspaceImport, NewFileLandsWithItsFingerprint) {
  folder_.raw("workspace/a/b.md", "# B\n");
  const ImportReport report = run();
  EXPECT_EQ(report.workspace_added, 1u);
  EXPECT_EQ(orvu::test::read_file(local("a/b.md")), "# B\n");
  EXPECT_EQ(seen("a/b.md"), syncfmt::file_fingerprint(local("a/b.md"), "# B\n"));
}

// The local file still matches its seen mark, so only the incoming side changed and the file is
// overwritten.
TEST_F(WorkspaceImport, UpdatedWhenOnlyTheOtherSideChanged) {
  put_local("notes.md", "old\n");
  mark_exchanged("notes.md", "old\n");
  ::chmod(local("notes.md").c_str(), 0600);
  folder_.raw("workspace/notes.md", "new\n");
  const ImportReport report = run();
  EXPECT_EQ(report.workspace_updated, 1u);
  EXPECT_EQ(orvu::test::read_file(local("notes.md")), "new\n");
  EXPECT_EQ(fs::status(local("notes.md")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen("notes.md"), syncfmt::file_fingerprint(local("notes.md"), "new\n"));
}

// In a bundle, the local text being overwritten is saved as a versions row of kind "file". This
// happens even though it matched the seen mark.
TEST_F(WorkspaceImport, ABundleKeepsTheTextItReplacesAsAVersion) {
  put_local("notes.md", "newer here\n");
  mark_exchanged("notes.md", "newer here\n");
  folder_.raw("workspace/notes.md", "from a computer that never saw it\n");
  EXPECT_EQ(run(/*repository=*/false).workspace_updated, 1u);
  EXPECT_EQ(rows("SELECT kind, path, content FROM versions"),
            json::parse(R"([["file","notes.md","newer here\n"]])"));
  // A git sync's repository history holds it already.
  put_local("other.md", "v1\n");
  mark_exchanged("other.md", "v1\n");
  folder_.raw("workspace/other.md", "v2\n");
  // With repository=true the same kind of update saves no version.
  run(/*repository=*/true);
  EXPECT_EQ(value("SELECT count(*) FROM versions WHERE path = 'other.md'"), 0);
}

// For non-text bytes, no version row is made. The replaced local bytes go beside the file under
// the local machine's name ("Desk", taken from the context and not the machine argument), so the
// import counts both an update and a kept-both copy.
TEST_F(WorkspaceImport, ABundleKeepsTheBytesItReplacesBesideTheFile) {
  const std::string mine("\x89PNG\r\n\x1a\n\xff here", 14);
  put_local("img/scan.png", mine);
  mark_exchanged("img/scan.png", mine);
  folder_.raw("workspace/img/scan.png", std::string("\x89PNG\r\n\x1a\n\xfe there", 15));
  const ImportReport report = run(/*repository=*/false);
  EXPECT_EQ(report.workspace_updated, 1u);
  EXPECT_EQ(report.workspace_kept_both, 1u);
  EXPECT_EQ(orvu::test::read_file(local("img/scan (Desk).png")), mine);
  EXPECT_EQ(value("SELECT count(*) FROM versions"), 0);
  // The same import again finds the copy there already.
  mark_exchanged("img/scan.png", orvu::test::read_file(local("img/scan.png")));
  EXPECT_EQ(run(false).workspace_kept_both, 0u);
}

// A file on one computer, a folder of that name on the other: both stay, reported once.
TEST_F(WorkspaceImport, AFileAndAFolderOfOneNameAreBothKept) {
  // Both directions are covered: a local folder against an incoming file, and a local file against
  // an incoming folder. The incoming side is renamed at the first path component that clashes, and
  // the local side is left untouched.
  put_local("notes/plan/inside.md", "folder here\n");
  put_local("log", "file here\n");
  folder_.raw("workspace/notes/plan", "file there\n").raw("workspace/log/today.md", "x\n");
  const ImportReport first = run();
  EXPECT_EQ(first.workspace_kept_both, 2u);
  EXPECT_EQ(first.warnings,
            (std::vector<std::string>{"log/today.md is a folder on one side and a file on the "
                                      "other: both are kept, the incoming file as log (Lab "
                                      "PC)/today.md",
                                      "notes/plan is a folder on one side and a file on the "
                                      "other: both are kept, the incoming file as notes/plan (Lab "
                                      "PC)"}));
  EXPECT_EQ(orvu::test::read_file(local("notes/plan (Lab PC)")), "file there\n");
  EXPECT_EQ(orvu::test::read_file(local("log (Lab PC)/today.md")), "x\n");
  EXPECT_EQ(orvu::test::read_file(local("notes/plan/inside.md")), "folder here\n");
  EXPECT_EQ(orvu::test::read_file(local("log")), "file here\n");
  // A rerun recognises the renamed copies, so it gives no warnings and makes no new copies.
  const ImportReport again = run();
  EXPECT_TRUE(again.warnings.empty());
  EXPECT_EQ(again.workspace_kept_both, 0u);
}

TEST_F(WorkspaceImport, LocalEditStaysWhenTheIncomingOneIsTheLastExchanged) {
  put_local("notes.md", "base\n");
  mark_exchanged("notes.md", "base\n");
  const json before = seen("notes.md");
  put_local("notes.md", "edited here\n");
  // The access time is left as it is (UTIME_OMIT) and the modification time is set to a fixed
  // far-off value, so the local file no longer matches its seen mark.
  struct timespec later[2] = {{0, UTIME_OMIT}, {4102444800, 0}};  // a clearly different stamp
  ::utimensat(AT_FDCWD, local("notes.md").c_str(), later, 0);
  // The incoming bytes equal the last exchanged ones, so only the local side changed and it wins.
  folder_.raw("workspace/notes.md", "base\n");
  const ImportReport report = run();
  EXPECT_EQ(report.workspace_unchanged, 1u);
  EXPECT_EQ(orvu::test::read_file(local("notes.md")), "edited here\n");
  EXPECT_EQ(seen("notes.md"), before);  // still changed here, goes out with the next export
}

TEST_F(WorkspaceImport, BothChangedKeepsBothWithNumberedCopies) {
  // Without a seen mark, differing bytes on both sides count as a change on both sides. The
  // incoming copy gets the machine's name, the local file stays, and no mark is recorded.
  put_local("notes.md", "mine\n");  // no seen value: changed on both sides
  folder_.raw("workspace/notes.md", "theirs 1\n");
  EXPECT_EQ(run().workspace_kept_both, 1u);
  EXPECT_EQ(orvu::test::read_file(local("notes (Lab PC).md")), "theirs 1\n");
  EXPECT_EQ(orvu::test::read_file(local("notes.md")), "mine\n");
  EXPECT_TRUE(seen("notes.md").is_null());

  // A second, different incoming content cannot reuse " (Lab PC)", so it takes the next number,
  // and the first copy is never overwritten.
  folder_.raw("workspace/notes.md", "theirs 2\n");
  EXPECT_EQ(run().workspace_kept_both, 1u);
  EXPECT_EQ(orvu::test::read_file(local("notes (Lab PC 2).md")), "theirs 2\n");
  EXPECT_EQ(orvu::test::read_file(local("notes (Lab PC).md")), "theirs 1\n");  // never replaced

  // Incoming bytes that match an existing copy count as unchanged instead of making a third copy.
  const ImportReport again = run();  // the same incoming content finds its copy
  EXPECT_EQ(again.workspace_kept_both, 0u);
  EXPECT_EQ(again.workspace_unchanged, 1u);
}

// The machine name goes before the last extension and gets a number only from 2 up. A name with no
// extension just gets the suffix. The characters '/', ':' and '\' in the machine name become '-'.
TEST_F(WorkspaceImport, KeptBothNames) {
  EXPECT_EQ(kept_both_name("notes.md", "Lab PC", 1), "notes (Lab PC).md");
  EXPECT_EQ(kept_both_name("notes.md", "Lab PC", 2), "notes (Lab PC 2).md");
  EXPECT_EQ(kept_both_name("Makefile", "Lab PC", 1), "Makefile (Lab PC)");
  EXPECT_EQ(kept_both_name("a.tar.gz", "lab/pc:1\\x", 1), "a.tar (lab-pc-1-x).gz");
  // split_at_bar keeps the text before the first '|', or the whole text when there is none.
  // text_after_bar gives what follows the first '|', or an empty optional.
  EXPECT_EQ(split_at_bar("123|abc|d"), "123");
  EXPECT_EQ(split_at_bar("123"), "123");
  EXPECT_EQ(text_after_bar("123|abc|d"), std::optional<std::string_view>("abc|d"));
  EXPECT_FALSE(text_after_bar("123"));
}

// A symlink already at the first candidate name counts as taken, so the copy moves to number 2 and
// the link is neither followed nor replaced.
TEST_F(WorkspaceImport, KeptBothCopyNeverReplacesALink) {
  put_local("n.md", "mine\n");
  fs::create_symlink("/etc/hostname", local("n (Lab PC).md"));
  folder_.raw("workspace/n.md", "theirs\n");
  EXPECT_EQ(run().workspace_kept_both, 1u);
  EXPECT_EQ(orvu::test::read_file(local("n (Lab PC 2).md")), "theirs\n");
  EXPECT_TRUE(fs::is_symlink(local("n (Lab PC).md")));
}

// A bundle does not carry a local deletion back. The incoming file is restored and counted as
// added.
TEST_F(WorkspaceImport, ADeletedLocalFileComesBack) {
  put_local("x.txt", "x");
  mark_exchanged("x.txt", "x");
  fs::remove(local("x.txt"));
  folder_.raw("workspace/x.txt", "x");
  EXPECT_EQ(run().workspace_added, 1u);
  EXPECT_EQ(orvu::test::read_file(local("x.txt")), "x");
}

// The manifest gives the part count and total size. Parts are joined in index order into one file
// with one seen row under the whole name, and no part file is written locally.
TEST_F(WorkspaceImport, PartedFileLandsWhole) {
  folder_.raw("workspace/big.bin.parts.json", R"({"parts":3,"size":9})")
      .raw("workspace/big.bin.part-000", "aaa")
      .raw("workspace/big.bin.part-001", "bbb")
      .raw("workspace/big.bin.part-002", "ccc");
  const ImportReport report = run();
  EXPECT_EQ(report.workspace_added, 1u);
  EXPECT_EQ(orvu::test::read_file(local("big.bin")), "aaabbbccc");
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen WHERE table_name = 'workspace'"), 1);
  EXPECT_FALSE(fs::exists(local("big.bin.part-000")));
}

// A removal happens only in a git sync, and only to a file still matching its seen mark.
// "edited.md" gets a new timestamp so it counts as edited here and stays. Both seen rows are
// dropped afterwards.
TEST_F(WorkspaceImport, RemovalsOnlyInAGitSync) {
  put_local("gone.md", "g");
  mark_exchanged("gone.md", "g");
  put_local("edited.md", "e");
  mark_exchanged("edited.md", "e");
  struct timespec later[2] = {{0, UTIME_OMIT}, {4102444800, 0}};
  ::utimensat(AT_FDCWD, local("edited.md").c_str(), later, 0);

  EXPECT_EQ(run(/*repository=*/false).workspace_removed, 0u);  // a bundle removes nothing
  EXPECT_TRUE(fs::exists(local("gone.md")));

  EXPECT_EQ(run(/*repository=*/true).workspace_removed, 1u);
  EXPECT_FALSE(fs::exists(local("gone.md")));
  EXPECT_TRUE(fs::exists(local("edited.md")));
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen WHERE table_name = 'workspace'"), 0);
}

// Paths into .git or .orvu, paths with a backslash, and paths through a local symlink are skipped
// with a warning. A path below a local file is handled as a folder/file clash instead. Nothing is
// written outside the workspace and no seen row is recorded.
TEST_F(WorkspaceImport, HostilePathsTouchNothing) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(local(""));
  fs::create_symlink(outside, local("linked"));
  put_local("file-in-way", "f");
  folder_.raw("workspace/.git/config", "x")
      .raw("workspace/.orvu/state", "x")
      .raw("workspace/linked/escape.md", "x")
      .raw("workspace/file-in-way/below.md", "x")
      .raw("workspace/a\\b.md", "x");
  const ImportReport report = run();
  EXPECT_EQ(report.workspace_added, 0u);
  EXPECT_TRUE(fs::is_empty(outside));
  std::vector<std::string> warned;
  // Warnings are copied into a plain vector so the whole list compares in one expectation.
  for (const std::string& w : report.warnings) warned.push_back(w);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Skipped an unsafe path in the bundle: workspace/.git/config",
                        "Skipped an unsafe path in the bundle: workspace/.orvu/state",
                        "Skipped an unsafe path in the bundle: workspace/a\\b.md",
                        "file-in-way/below.md is a folder on one side and a file on the other: "
                        "both are kept, the incoming file as file-in-way (Lab PC)/below.md",
                        "Skipped an unsafe path in the bundle: workspace/linked/escape.md"}));
  EXPECT_EQ(orvu::test::read_file(local("file-in-way")), "f");
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen"), 0);
}

}  // namespace
}  // namespace orvu::syncimport::test
