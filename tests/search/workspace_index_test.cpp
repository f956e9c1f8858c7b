// workspace_index_update on a real workspace folder and database, with the counting embedder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "search/workspace_commands.hpp"
#include "search_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvu::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::call_error;
using test::call_ok;

class WorkspaceIndex : public testing::SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // Each test indexes the org-1 space under the app folder's workspace directory. It is created
    // up front so that the walk starts from an existing root.
    root = app.app_dir() / "workspace" / "org-1";
    fs::create_directories(root);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    test::write_file(root / rel, text);
  }
  // The extra keys are merged over org_id; for example, {"paths": [...]} limits the update to
  // those paths.
  json update(json extra = json::object()) {
    json args = {{"org_id", "org-1"}};
    args.update(extra);
    return call_ok("workspace_index_update", {{"args", args}});
  }
  // The update's report: files read, chunks written, and files whose rows were removed.
  static json report(int files, int chunks, int removed) {
    return {{"files", files}, {"chunks", chunks}, {"removed", removed}};
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    // DISTINCT is needed because a file has one row per chunk.
    for (const auto& r : test::sql_rows("SELECT DISTINCT path FROM workspace_chunks ORDER BY path"))
      out.push_back(r[0]);
    return out;
  }
  fs::path root;
};

TEST_F(WorkspaceIndex, RerunTouchMoveAndRemove) {
  write("a.md", "# Pump\nThe dry pump trips.\n\n# Seal\nThe seal leaks.");
  write("sub/b.txt", "plain note");
  write("c.html", "<h1>Valve</h1><p>sticks</p>");
  write("skip.pdf", "not a note");
  write(".hidden.md", "hidden");
  write(".git/x.md", "hidden folder");
  // Three files count. The .pdf has no note type, and the dotted file and the file in the dotted
  // folder are skipped. a.md splits into two chunks, one per heading, and the others give one
  // each: 4 chunks in all.
  EXPECT_EQ(update(), report(3, 4, 0));
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.md", "c.html", "sub/b.txt"}));
  auto row = test::sql_rows(
      "SELECT id, chunk_index, heading, text, length(embedding) FROM workspace_chunks "
      "WHERE path = 'a.md' ORDER BY chunk_index");
  // Chunk ids are org|path|index, and the heading is kept apart from the chunk text. Every row
  // written by the update has a 1536-byte embedding here.
  EXPECT_EQ(row, json::parse(R"([["org-1|a.md|0",0,"Pump","The dry pump trips.",1536],
                                 ["org-1|a.md|1",1,"Seal","The seal leaks.",1536]])"));
  // The h1 becomes the heading and the paragraph's text becomes the chunk text.
  EXPECT_EQ(test::sql_rows("SELECT heading, text FROM workspace_chunks WHERE path = 'c.html'"),
            json::parse(R"([["Valve","sticks"]])"));

  // Nothing changed: one walk, one query, no embedding.
  const int before = calls;
  EXPECT_EQ(update(), report(0, 0, 0));
  // An unchanged call count shows that nothing was embedded.
  EXPECT_EQ(calls, before);

  // A new time with the same size re-indexes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  // UTIME_OMIT leaves the access time alone. Only the modification time changes, to 1700000000 s
  // and 123456789 ns, while the size stays the same.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sub/b.txt").c_str(), times, 0), 0);
  EXPECT_EQ(update(), report(1, 1, 0));
  // Stored as milliseconds in text: 1700000000 × 1000 + 123, with the remaining 456789 ns dropped.
  EXPECT_EQ(test::sql_rows("SELECT file_mtime FROM workspace_chunks WHERE path = 'sub/b.txt'"),
            json::parse(R"([["1700000000123"]])"));

  // Before 1970: the empty time text, compared as such.
  struct timespec old[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  // -86400 s is one day before the epoch. The stored time text becomes empty.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sub/b.txt").c_str(), old, 0), 0);
  EXPECT_EQ(update(), report(1, 1, 0));
  EXPECT_EQ(test::sql_rows("SELECT file_mtime FROM workspace_chunks WHERE path = 'sub/b.txt'"),
            json::parse(R"([[""]])"));
  // The empty text computed now equals the empty text stored, so the file counts as unchanged.
  EXPECT_EQ(update(), report(0, 0, 0));

  // A move counts once removed and once indexed.
  fs::rename(root / "sub/b.txt", root / "b2.txt");
  // The old path's rows go (removed 1) and the new path is read (files 1).
  EXPECT_EQ(update(), report(1, 1, 1));
  fs::remove(root / "a.md");
  EXPECT_EQ(update(), report(0, 0, 1));
  EXPECT_EQ(paths(), (std::vector<std::string>{"b2.txt", "c.html"}));
}

TEST_F(WorkspaceIndex, TheTwoMebibyteBoundary) {
  // Exactly 2 × 1024 × 1024 bytes is still indexed; one byte more is not.
  write("exact.md", std::string(2 * 1024 * 1024, 'a'));
  write("over.md", std::string(2 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(update()["files"], 1);
  EXPECT_EQ(paths(), std::vector<std::string>{"exact.md"});
  // Grown past the limit: no longer a candidate, so its rows go.
  write("exact.md", std::string(2 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(update(), report(0, 0, 1));
}

TEST_F(WorkspaceIndex, SlicesOfThirtyTwoAndAMissingModel) {
  std::string note;
  // 33 headings give 33 chunks. The embedder is fed at most 32 texts per call, so this note needs
  // two calls.
  for (int i = 0; i < 33; ++i)
    note += "# H" + std::to_string(i) + "\ntext " + std::to_string(i) + "\n";
  write("many.md", note);
  // Fails only the second call, the one that holds the 33rd chunk alone.
  fail_call = [](int call, const std::vector<std::string>&) { return call == 2; };
  EXPECT_EQ(update(), report(1, 33, 0));
  EXPECT_EQ(calls, 2);
  // The first slice's 32 vectors are kept despite the later failure. The failed slice's chunk is
  // still written, with a NULL embedding, and still counted in chunks.
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks WHERE embedding IS NOT NULL"), 32);
  EXPECT_EQ(
      count("SELECT count(*) FROM workspace_chunks WHERE embedding IS NULL AND chunk_index = 32"),
      1);
  // The embedding text is the heading, a line feed and the text.
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(
        db, "SELECT count(*) FROM workspace_chunks WHERE chunk_index = 0 AND embedding = ?1");
    // Byte equality with the fake vector of "H0\ntext 0" shows that the stored blob is exactly
    // what the embedder returned for that text.
    st.bind_blob(1, testing::blob_of(testing::fake_vector("H0\ntext 0")));
    st.step();
    EXPECT_EQ(st.column_int(0), 1);
  });

  // Every call now fails. The new note is still indexed and counted, only without a vector.
  fail_call = [](int, const std::vector<std::string>&) { return true; };
  write("other.md", "words only");
  EXPECT_EQ(update(), report(1, 1, 0));
  EXPECT_EQ(
      count("SELECT count(*) FROM workspace_chunks WHERE path = 'other.md' AND embedding IS NULL"),
      1);
}

TEST_F(WorkspaceIndex, GivenPathsAndTheirRefusals) {
  write("a.md", "alpha");
  write(".dot.md", "dotted but named");
  write("x..y.md", "two dots in its name");
  write("dir.md/inner.txt", "a folder named like a note");
  fs::create_directories(app.app_dir() / "workspace" / "secret");
  test::write_file(app.app_dir() / "workspace" / "secret" / "s.md", "other space");
  fs::create_symlink(app.app_dir() / "workspace" / "secret", root / "link");
  // An empty paths array reads nothing, while a call without paths walks the whole space, as in
  // the other tests.
  EXPECT_EQ(update({{"paths", json::array()}}), report(0, 0, 0));
  // Rows under an exact refused text are removed; other refusals touch nothing.
  sql("INSERT INTO workspace_chunks (id, org_id, path, chunk_index, text, file_mtime, file_size) "
      "VALUES ('old', 'org-1', 'x..y.md', 0, 't', '1', 1)");
  // Every entry is refused: a climb out, absolute and backslash forms, a drive-relative form, a
  // name containing two dots, the empty text, a folder, a path through the folder link, a missing
  // file, and a name with an embedded NUL. The length 9 keeps the NUL and what follows it.
  json hostile =
      json::array({"../secret/s.md", "/etc/passwd", "\\\\server\\share.md", "C:notes.md", "x..y.md",
                   "", "dir.md", "link/s.md", "missing.md", std::string("a.md\0.txt", 9)});
  // The one removal is the 'old' row, whose path equals the refused x..y.md exactly.
  EXPECT_EQ(update({{"paths", hostile}}), report(0, 0, 1));
  EXPECT_TRUE(paths().empty());
  // A dotted name is indexed when named; a path given twice is indexed twice.
  EXPECT_EQ(update({{"paths", {".dot.md", "a.md", "a.md"}}}), report(3, 3, 0));
  // a.md was given twice and read twice, which is why the report said 3, but its rows are listed
  // once here.
  EXPECT_EQ(paths(), (std::vector<std::string>{".dot.md", "a.md"}));
  // A backslash path is stored with slashes; gone, nothing is removed (the stored text differs).
  write("sub/n.md", "nested");
  // The backslash is turned into a slash before the path is stored.
  EXPECT_EQ(update({{"paths", {"sub\\n.md"}}}), report(1, 1, 0));
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks WHERE path = 'sub/n.md'"), 1);
  fs::remove(root / "sub/n.md");
  EXPECT_EQ(update({{"paths", {"sub\\n.md"}}}), report(0, 0, 0));
  // The walk does not enter the folder link either.
  update();
  // The full walk above did not follow the link into the other space.
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks WHERE path LIKE 'link%'"), 0);
}

TEST_F(WorkspaceIndex, ANoteWithoutChunksIsReadEveryTime) {
  // A heading followed only by whitespace gives no chunk. With no row stored, nothing records the
  // file, so every update reads it again and counts it in files.
  write("empty.md", "# Only a heading\n \n");
  EXPECT_EQ(update(), report(1, 0, 0));
  EXPECT_EQ(update(), report(1, 0, 0));
  write("empty.md", "now text");
  EXPECT_EQ(update(), report(1, 1, 0));
  // Back to no chunks: the earlier "now text" row is gone, and files still counts 1.
  write("empty.md", "\t");
  EXPECT_EQ(update(), report(1, 0, 0));
  EXPECT_TRUE(paths().empty());
}

TEST_F(WorkspaceIndex, UnreadableNotesAreSkippedAndKeepTheirRows) {
  write("bad.md", "fine at first");
  EXPECT_EQ(update()["files"], 1);
  // An invalid byte makes the note unreadable. It is neither counted nor removed, so its old row
  // stays.
  write("bad.md", "now \xff not UTF-8");
  EXPECT_EQ(update(), report(0, 0, 0));
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks WHERE text = 'fine at first'"), 1);
  // A named pipe with a note's extension, created where the walk will meet it.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(update(), report(0, 0, 0));  // a FIFO never hangs the update
}

TEST_F(WorkspaceIndex, RefusedSpacesAndAMissingRoot) {
  // The refused org ids: empty, a climb, two separators, a trailing double dot, and a NUL inside a
  // 7-character string.
  for (std::string org :
       std::vector<std::string>{"", "..", "a/b", "a\\b", "x..", std::string("org-1\0x", 7)}) {
    SCOPED_TRACE(org);
    EXPECT_EQ(call_error("workspace_index_update", {{"args", {{"org_id", org}}}}),
              "Invalid account");
  }
  write("a.md", "alpha");
  EXPECT_EQ(update()["files"], 1);
  // With the space folder gone, the update still succeeds and removes the rows of the one file it
  // had.
  fs::remove_all(root);
  EXPECT_EQ(update(), report(0, 0, 1));
}

TEST_F(WorkspaceIndex, AFailedWriteKeepsEarlierNotesAndRemovals) {
  for (const char* n : {"1.md", "2.md", "3.md"}) write(n, std::string("note ") + n);
  // A row for a file that does not exist, so that the update has something to remove.
  sql("INSERT INTO workspace_chunks (id, org_id, path, chunk_index, text, file_mtime, file_size) "
      "VALUES ('gone', 'org-1', 'gone.md', 0, 't', '1', 1)");
  // The temporary trigger aborts any insert for 3.md with the message 'disk full', so the command
  // fails at its third note.
  sql("CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON workspace_chunks WHEN new.path = '3.md' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(
      call_error("workspace_index_update",
                 {{"args", {{"org_id", "org-1"}, {"paths", {"1.md", "2.md", "3.md", "gone.md"}}}}}),
      "Database error: disk full");
  sql("DROP TRIGGER refuse_third");
  // The removal of gone.md and the rows of 1.md and 2.md survive the failure (2 rows); only 3.md
  // is missing.
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks WHERE path = 'gone.md'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks WHERE path = '3.md'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workspace_chunks"), 2);
}

}  // namespace
}  // namespace orvu::search
