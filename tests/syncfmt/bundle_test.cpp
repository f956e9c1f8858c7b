// sync_export_bundle through the dispatcher: the bundle read back entry by entry against a folder
// export of the same space, its sync log row, and what a failed export leaves.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <zip.h>

#include <map>

#include "core/sync_lock.hpp"
#include "space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/zip_target.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One archive entry: its uncompressed bytes and the compression method recorded for it.
struct Entry {
  std::string bytes;
  std::uint16_t method = 0;
};

// Reads every entry of a zip into a map keyed by entry name, opening it with a consistency check.
// A failed open records a test failure and returns an empty map.
std::map<std::string, Entry> read_zip(const fs::path& path) {
  std::map<std::string, Entry> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << error;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e;
    e.method = st.comp_method;
    // st.size is the uncompressed size, so the buffer holds the whole entry and a short read fails
    // the expectation.
    e.bytes.resize(st.size);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, e.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    // A later entry with the same name would replace an earlier one in the map.
    out[st.name] = std::move(e);
  }
  zip_close(z);
  return out;
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override { fixture::make_space(app_.app_dir()); }
  void TearDown() override {
    // Both settings are process-wide, so they are cleared after each test; otherwise the next test
    // would inherit a signed-in space or short lock timings.
    core::set_registry_context(std::nullopt);
    core::set_sync_lock_timings_for_testing(std::nullopt);
  }
  // Dispatcher arguments for exporting fixture::ME's space to dest.
  json args(const fs::path& dest) {
    return {{"args", {{"org_id", fixture::ME}, {"dest_path", dest.string()}}}};
  }
  test::TempAppData app_;
};

TEST_F(Bundle, SameEntriesAsAFolderExportAndOneLogRow) {
  const fs::path dest = app_.root() / "out" / "new" / "space.zip";  // folders made as needed
  const json report = test::call_ok("sync_export_bundle", args(dest));
  EXPECT_EQ(report.at("records"), 7);
  EXPECT_EQ(report.at("documents"), 1);
  EXPECT_EQ(report.at("stale_removed"), 0);
  const auto entries = read_zip(dest);
  // The bookkeeping of a git sync: what went out is seen (the seven records, the workspace file).
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM sync_seen WHERE table_name != 'workspace'"),
            json::parse("[[7]]"));

  const fs::path root = app_.root() / "folder";
  FolderTarget folder(root);
  ExportContext ctx = fixture::git_sync_context(app_.app_dir(), root);
  // Run as a bundle-kind export with no root, so its files can be compared with the bundle's
  // entries.
  ctx.kind = ExportKind::Bundle;
  ctx.root.reset();
  fixture::run_export(folder, ctx);
  std::vector<std::string> names;
  for (const auto& [name, e] : entries) names.push_back(name);
  // Entry names come out of a std::map in byte order, so the comparison also needs fixture::tree
  // to list files in that order.
  EXPECT_EQ(names, fixture::tree(root));
  for (const auto& [name, e] : entries) {
    SCOPED_TRACE(name);
    // manifest.json and the machines/ files are left out of the byte comparison; every other entry
    // must match the folder file exactly.
    if (name != "manifest.json" && !name.starts_with("machines/")) {
      EXPECT_EQ(e.bytes, test::read_file(root / name));
    }
    // PNG and PDF entries are stored as they are; every other entry here is deflated.
    const bool stored = name.ends_with(".png") || name.ends_with(".pdf");
    EXPECT_EQ(e.method, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
  }
  const json log = test::sql_rows(
      "SELECT kind, path, peer_machine, space_id, report_json FROM "
      "sync_log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], "export");
  EXPECT_EQ(log[0][1], dest.string());
  // A bundle export has no peer machine, so that column is NULL.
  EXPECT_EQ(log[0][2], nullptr);
  EXPECT_EQ(log[0][3], fixture::ME);
  // The value form: keys in byte order, so it begins with "attachments".
  EXPECT_EQ(log[0][4].get<std::string>().substr(0, 15), R"({"attachments":)");
  // Nothing is left beside the bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), {}), 1);

  // sync_history lists it.
  const json history = test::call_ok("sync_history", {{"args", {{"org_id", fixture::ME}}}});
  // sync_history reads the same row back, with report_json parsed into report.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("kind"), "export");
  EXPECT_EQ(history[0].at("report").at("records"), 7);
}

// An export killed midway leaves its unfinished archive; the next export to that name removes
// those whose process is gone, and nothing else.
TEST_F(Bundle, IdsOfOneFileNameAndDocumentsOfOneFileEachTravelOnce) {
  // Three ids that differ only in a space, an underscore or a colon; the checks below show each
  // still gets its own entry.
  test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES "
      "('x y', 'user-1', 'fact', 'Blank', 'a', ?1), ('x_y', 'user-1', 'fact', 'Under', 'b', ?1), "
      "('x:y', 'user-1', 'fact', 'Colon', 'c', ?1)",
      {fixture::T1});
  // d3 is a copy of d1 that points at the same file, yet the report counts one document and the
  // archive holds manual.pdf once.
  test::sql_run(
      "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
      "file_size, uploaded_by, updated_at) SELECT 'd3', org_id, filename, 'Copy.pdf', mime_type, "
      "file_path, file_size, uploaded_by, updated_at FROM kb_documents WHERE id = 'd1'");
  const fs::path dest = app_.root() / "space.zip";
  const json report = test::call_ok("sync_export_bundle", args(dest));
  EXPECT_EQ(report.at("documents"), 1);
  const auto entries = read_zip(dest);
  std::map<std::string, std::string> titles;  // record id -> title, over every node entry
  for (const auto& [name, e] : entries) {
    if (!name.starts_with("records/kb_nodes/")) continue;
    const Record r = read_record_file(e.bytes);
    // emplace fails on a repeated id, so each record must appear under exactly one entry name.
    EXPECT_TRUE(titles.emplace(r.id, r.row.at("title")).second) << r.id;
  }
  EXPECT_EQ(titles.at("x y"), "Blank");
  EXPECT_EQ(titles.at("x_y"), "Under");
  EXPECT_EQ(titles.at("x:y"), "Colon");
  // The id that is the safe name keeps it; the others' names are the same in every export.
  EXPECT_EQ(read_record_file(entries.at("records/kb_nodes/x_y.json").bytes).id, "x_y");
  EXPECT_TRUE(entries.contains("records/kb_nodes/n1.json"));
  EXPECT_EQ(entries.count("files/documents/manual.pdf"), 1u);

  const fs::path root = app_.root() / "folder";
  FolderTarget folder(root);
  fixture::run_export(folder, fixture::git_sync_context(app_.app_dir(), root));
  std::set<std::string> in_folder, in_bundle;
  for (const auto& f : fixture::tree(root))
    if (f.starts_with("records/kb_nodes/")) in_folder.insert(f);
  for (const auto& [name, e] : entries)
    if (name.starts_with("records/kb_nodes/")) in_bundle.insert(name);
  EXPECT_EQ(in_folder, in_bundle);
  // The folder export names the node files exactly as the bundle does, so the naming does not
  // depend on the target.
  EXPECT_EQ(in_folder.size(), 5u);
}

TEST_F(Bundle, LeftoversOfKilledExportsGo) {
  const fs::path out = app_.root() / "out";
  fs::create_directories(out);
  // A child that exits at once and has been reaped gives a process id whose process is gone.
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  // Leftovers named after space.zip with the gone process's id, with or without a suffix, must be
  // removed.
  const std::vector<std::string> dead = {fmt::format(".space.zip.orvu-export-{}", gone),
                                         fmt::format(".space.zip.orvu-export-{}.a1b2C3", gone)};
  // getppid() is the test's parent, alive while the test runs; the x suffix is not a process id at
  // all.
  const std::vector<std::string> kept = {
      fmt::format(".space.zip.orvu-export-{}", ::getppid()),  // a live process
      fmt::format(".other.zip.orvu-export-{}", gone),         // another name
      ".space.zip.orvu-export-x", "notes.txt"};
  for (const auto& name : dead) fixture::put(out / name, "partial");
  for (const auto& name : kept) fixture::put(out / name, "partial");
  test::call_ok("sync_export_bundle", args(out / "space.zip"));
  for (const auto& name : dead) EXPECT_FALSE(fs::exists(out / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(out / "space.zip"));
}

TEST_F(Bundle, AFailedExportLeavesThePreviousFileAndNoRow) {
  const fs::path dest = app_.root() / "space.zip";
  fixture::put(dest, "previous");
  // Short lock timings keep the wait for the held lock brief.
  core::set_sync_lock_timings_for_testing(
      core::SyncLockTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(50)});
  {
    // While held lives, the export cannot take the sync lock and fails with the busy message; the
    // lock is released at the end of the block.
    auto held = core::sync_try_lock();
    EXPECT_EQ(test::call_error("sync_export_bundle", args(dest)),
              "A sync is running. Export again in a moment.");
  }
  // A destination that cannot be replaced fails at the very end.
  fs::create_directories(app_.root() / "dir.zip" / "inside");
  // A non-empty folder named dir.zip sits where the archive would go, so the final replace fails.
  EXPECT_FALSE(test::call_error("sync_export_bundle", args(app_.root() / "dir.zip")).empty());
  // Neither failure touched the existing file or logged a row, and no partial archive remains
  // beside them.
  EXPECT_EQ(test::read_file(dest), "previous");
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM sync_log"), json::parse("[[0]]"));
  EXPECT_EQ(std::distance(fs::directory_iterator(app_.root()), {}), 3);  // app, space.zip, dir.zip

  // An org_id made only of spaces counts as no one signed in.
  EXPECT_EQ(test::call_error("sync_export_bundle",
                             {{"args", {{"org_id", "  "}, {"dest_path", dest.string()}}}}),
            "No organization is signed in");
  EXPECT_EQ(test::call_error("sync_export_bundle",
                             {{"args", {{"org_id", "org-1"}, {"dest_path", dest.string()}}}}),
            "This space is not one of yours.");
  // A missing dest_path fails while the arguments are read.
  EXPECT_NE(test::call_error("sync_export_bundle", {{"args", {{"org_id", fixture::ME}}}})
                .find("missing field `dest_path`"),
            std::string::npos);
}

TEST(ZipTarget, MethodsBigEntriesAndNoReadBack) {
  // An upper-case JPG extension matches too, and x.tar.gz counts by its last extension.
  EXPECT_TRUE(zip_stores_uncompressed("files/a.JPG"));
  EXPECT_TRUE(zip_stores_uncompressed("x.tar.gz"));
  EXPECT_TRUE(zip_stores_uncompressed("bin"));  // no dot: the whole name is the extension
  EXPECT_FALSE(zip_stores_uncompressed("notes.md"));
  EXPECT_FALSE(zip_stores_uncompressed("slides.ppt"));
  EXPECT_FALSE(zip_stores_uncompressed("records/kb_nodes/a.json"));

  test::TempDir dir;
  const fs::path archive = dir.path() / "b.zip";
  {
    ZipTarget z(archive);
    const std::string big(3 << 20, 'x');  // above the spill threshold
    z.write_file("w/big.part-000", big);
    z.write_file("a.json", "{}");
    // A ZipTarget does not read back what it wrote, so read_file gives nullopt.
    EXPECT_EQ(z.read_file("a.json"), std::nullopt);
    // remove_file does not drop a.json from the archive, as the entries below show.
    z.remove_file("a.json");
    // A path that climbs out of the archive root is refused with AppError.
    EXPECT_THROW(z.write_file("../evil", "x"), AppError);
    z.finish();
  }
  const auto entries = read_zip(archive);
  // Only the two written entries exist: the removed name is still there and the refused one is
  // not.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("w/big.part-000").bytes.size(), 3u << 20);
  EXPECT_EQ(entries.at("a.json").bytes, "{}");
  // Only the archive remains in the folder, so the spill file was deleted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no spill left
}

TEST(ZipTarget, EveryEntryHasOneModeWhateverItsSource) {
  test::TempDir dir;
  // Three sources with different permissions, to show that copied entries do not take the source
  // mode.
  std::vector<std::pair<std::string, fs::perms>> sources = {
      {"a.txt", fs::perms(0666)}, {"b.txt", fs::perms(0644)}, {"c.txt", fs::perms(0600)}};
  const fs::path archive = dir.path() / "b.zip";
  {
    ZipTarget z(archive);
    for (const auto& [name, mode] : sources) {
      test::write_file(dir.path() / name, name);
      fs::permissions(dir.path() / name, mode);
      z.copy_file(name, dir.path() / name);
    }
    z.write_file("d.json", "{}");
    z.write_file("e.bin", std::string(3 << 20, 'x'));  // spilled through a 0600 file
    z.finish();
  }
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 5);
  for (zip_uint64_t i = 0; i < 5; ++i) {
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(z, i, 0, &os, &attributes), 0);
    EXPECT_EQ(os, ZIP_OPSYS_UNIX) << zip_get_name(z, i, 0);
    // The upper 16 bits of the external attributes hold the Unix mode: every entry, whether
    // copied, written or spilled, is a regular file with mode 0644.
    EXPECT_EQ(attributes >> 16, 0100644U) << zip_get_name(z, i, 0);
  }
  zip_close(z);
}

}  // namespace
}  // namespace orvu::syncfmt
