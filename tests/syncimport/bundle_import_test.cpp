// sync_import_bundle: a bundle made by sync_export_bundle on another computer arrives whole;
// hostile archives are refused without writing anything; staging folders of earlier imports are
// cleared.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zip.h>

#include <mutex>

#include "computers.hpp"
#include "core/error.hpp"
#include "core/machine_identity.hpp"
#include "db/holder.hpp"
#include "shell/shell.hpp"
#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/export_files.hpp"
#include "syncfmt/export_meta.hpp"
#include "syncfmt/export_records.hpp"
#include "syncfmt/target.hpp"
#include "syncimport/bundle_import.hpp"
#include "syncimport/full_import.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/source.hpp"

namespace orvu::syncimport::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records the events the commands send to the page.
class RecordingShell : public shell::Shell {
 public:
  // The lock pairs with the one in events(), so recording and reading never touch events_ at the
  // same time.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({{"event", event}, {"payload", json(payload)}});
  }
  // Window calls do nothing and report failure or no windows, so only broadcast events are
  // recorded.
  bool emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {
    return false;
  }
  std::vector<std::string> window_labels() override { return {}; }
  bool destroy_window(std::string_view) override { return false; }
  bool focus_window(std::string_view) override { return false; }
  bool close_window(std::string_view) override { return false; }
  // Returns a copy taken under the lock, so callers can iterate over it without holding the lock.
  std::vector<json> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> events_;
};

// A ZIP written by hand, for archives no export would make.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries,
               const std::vector<std::string>& links = {}) {
  int error = 0;
  // ZIP_TRUNCATE starts from an empty archive even if the file already exists.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // With freep 0, libzip reads these bytes only at zip_close, so the caller's entries must stay
    // alive until then, which they do for the whole call.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    // ZIP_FL_ENC_RAW stores the name bytes as given, so names with backslashes, leading slashes or
    // dots reach the reader unchanged.
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << name;
    // Mode 0120777 is a Unix symbolic link with all permission bits, placed in the high 16 bits of
    // the external attributes, where Unix entries keep their mode.
    if (std::find(links.begin(), links.end(), name) != links.end())
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (0120777u) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Adds entries to an archive (replacing any of the same name).
void add_to_zip(const fs::path& path,
                const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // Flags 0: the archive must already exist.
  zip_t* z = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    // ZIP_FL_OVERWRITE replaces an entry of the same name instead of failing on it.
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The archive's bytes with every occurrence of from replaced by to (names libzip would refuse).
void patch_zip(const fs::path& path, const std::string& from, const std::string& to) {
  // Edits raw bytes, so every copy of the name, local and central, changes; from and to must have
  // the same length, or the header offsets stop pointing at the right places.
  std::string bytes = orvu::test::read_file(path);
  // The next search starts one byte after the last match, so a replacement that contains from is
  // found again.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
    bytes.replace(at, from.size(), to);
  orvu::test::write_file(path, bytes);
}

class BundleImport : public ::testing::Test {
 protected:
  // Saves XDG_DATA_HOME (an empty string when unset), so changes made during the test are undone
  // when the fixture goes.
  BundleImport()
      : restore_env_("XDG_DATA_HOME", std::getenv("XDG_DATA_HOME")
                                          ? std::string(std::getenv("XDG_DATA_HOME"))
                                          : std::string()) {
    // The recording shell is current for the whole test and the previous one is put back in the
    // destructor, so the commands' events land in shell_.
    previous_shell_ = shell::current_shell();
    shell::set_current_shell(&shell_);
  }
  ~BundleImport() override {
    shell::set_current_shell(previous_shell_);
    // Clears the registry context, so the next test does not start inside this one's organization.
    core::set_registry_context(std::nullopt);
  }
  // Commands take their arguments under "args"; the space defaults to org-1, the organization the
  // hand-made manifest names.
  json args(const fs::path& bundle, const std::string& space = "org-1") {
    return {{"args", {{"org_id", space}, {"src_path", bundle.string()}}}};
  }
  // A minimal format-1 manifest for org-1 with empty counts, for archives written by hand.
  std::string manifest() const {
    return R"({"format":1,"app_version":"0.3.2","org_id":"org-1","machine":{"id":"m-lab",)"
           R"("name":"Lab PC","created_at":"2026-01-01T00:00:00.000Z"},)"
           R"("exported_at":"2026-03-01T12:00:00.000Z","counts":{}})";
  }
  std::vector<std::string> sync_dir_entries(const Computer& c) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing sync folder yield no entries instead of throwing;
    // only names starting with "import" are kept.
    for (const auto& e : fs::directory_iterator(c.app_dir() / "sync", ec))
      if (e.path().filename().string().starts_with("import"))
        out.push_back(e.path().filename().string());
    // Sorted, so comparisons do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  orvu::test::ScopedEnv restore_env_;
  RecordingShell shell_;
  shell::Shell* previous_shell_ = nullptr;
  orvu::test::TempDir files_;
};

TEST_F(BundleImport, ABundleFromAnotherComputerArrivesWhole) {
  Computer lab("Lab PC");
  // added_by is set here so the check after the import shows that the author is carried over, not
  // replaced.
  orvu::test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, added_by, updated_at) VALUES "
      "('n1', 'org-1', 'fact', 'Pump seal', 'Wears after 2000 h', 'ana', "
      "'2026-03-01T10:00:00.000Z')");
  fs::create_directories(lab.app_dir() / "documents");
  orvu::test::write_file(lab.app_dir() / "documents" / "manual.pdf", "%PDF-1.4 manual");
  // ?1 binds the absolute path on the lab; file_size 15 is the length of "%PDF-1.4 manual". The
  // import must rewrite the path to office's documents folder, as checked below.
  orvu::test::sql_run(
      "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
      "file_size, uploaded_by, updated_at) VALUES ('d1', 'org-1', 'manual.pdf', 'Manual.pdf', "
      "'application/pdf', ?1, 15, 'user-1', '2026-03-01T10:00:00.000Z')",
      {(lab.app_dir() / "documents" / "manual.pdf").string()});
  fs::create_directories(lab.workspace() / "notes");
  orvu::test::write_file(lab.workspace() / "notes" / "a.md", "# A\n");
  const fs::path bundle = files_.path() / "lab.zip";
  lab.export_bundle(bundle);

  Computer office("Office laptop");
  // import-stale is an earlier staging folder and must be removed; imports-kept lacks the dash
  // after "import" and must stay.
  fs::create_directories(office.app_dir() / "sync" / "import-stale" / "x");
  fs::create_directories(office.app_dir() / "sync" / "imports-kept");
  // call_ok returns the command's report, which the checks below read field by field.
  const json report = orvu::test::call_ok("sync_import_bundle", args(bundle));
  EXPECT_EQ(report["bundle"]["machine_name"], "Lab PC");
  EXPECT_EQ(report["workspace_added"], 1);
  EXPECT_EQ(report["documents_copied"], 1);
  EXPECT_TRUE(report["changed"].get<bool>());
  EXPECT_TRUE(report["rows"].empty());  // a bundle import runs no change scan
  EXPECT_EQ(orvu::test::sql_rows("SELECT title, added_by FROM kb_nodes WHERE id = 'n1'"),
            json::parse(R"([["Pump seal","ana"]])"));
  const json doc = orvu::test::sql_rows("SELECT file_path FROM kb_documents WHERE id = 'd1'");
  ASSERT_EQ(doc.size(), 1u);
  // The stored path must point into office's own documents folder, not the lab path the record
  // held.
  const fs::path arrived = doc[0][0].get<std::string>();
  EXPECT_EQ(arrived, office.app_dir() / "documents" / "manual.pdf");
  EXPECT_EQ(orvu::test::read_file(arrived), "%PDF-1.4 manual");
  EXPECT_EQ(orvu::test::read_file(office.workspace() / "notes" / "a.md"), "# A\n");

  // One log row: the path as sent, the exporting machine by name, the space.
  const json log = orvu::test::sql_rows(
      "SELECT kind, path, peer_machine, space_id, json_extract(report_json, '$.workspace_added') "
      "FROM sync_log WHERE kind = 'import'");
  EXPECT_EQ(log, json::array({json::array({"import", bundle.string(), "Lab PC", "org-1", 1})}));
  // Staging folders are gone, old ones with them; a name without the dash is not ours.
  EXPECT_EQ(sync_dir_entries(office), std::vector<std::string>{"imports-kept"});

  // Exactly one unpack event, reporting current 0 of total 1.
  std::vector<json> unpack;
  for (const json& e : shell_.events())
    if (e["event"] == "sync-progress" && e["payload"]["phase"] == "unpack") unpack.push_back(e);
  ASSERT_EQ(unpack.size(), 1u);
  EXPECT_EQ(unpack[0]["payload"], json::parse(R"({"phase":"unpack","current":0,"total":1})"));

  // Imported again: nothing changes, and a bundle of this computer itself is only a warning.
  const json again = orvu::test::call_ok("sync_import_bundle", args(bundle));
  EXPECT_FALSE(again["changed"].get<bool>());
  const fs::path own = files_.path() / "own.zip";
  // A bundle exported by office itself imports, with only the one warning below.
  office.export_bundle(own);
  const json self = orvu::test::call_ok("sync_import_bundle", args(own));
  EXPECT_EQ(self["warnings"], json::array({"This bundle was exported from this same machine."}));
}

// A flipped byte in an entry name drops a record or a deletion; the import says so.
TEST_F(BundleImport, DamagedEntryNamesAreWarnings) {
  Computer lab("Lab PC");
  orvu::test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n1', 'org-1', "
      "'fact', 'Pump seal', 'x'), ('n2', 'org-1', 'fact', 'Valve', 'y')");
  const fs::path bundle = files_.path() / "lab.zip";
  // The second export, made after n2 is deleted, holds n1's record and a tombstone for n2; the
  // manifest counts one of each.
  lab.export_bundle(bundle);
  orvu::test::sql_run("DELETE FROM kb_nodes WHERE id = 'n2'");
  lab.export_bundle(bundle);
  // Both edits keep the name length: one changes the case of the extension, the other the table
  // folder of the tombstone.
  patch_zip(bundle, "records/kb_nodes/n1.json", "records/kb_nodes/n1.jsoN");
  patch_zip(bundle, "tombstones/kb_nodes/n2.json", "tombstones/kb_nodez/n2.json");

  Computer office("Office laptop");
  const json report = orvu::test::call_ok("sync_import_bundle", args(bundle));
  // Each damaged name gives a skip warning followed by a mismatch against the manifest's counts,
  // records first, then tombstones.
  EXPECT_EQ(report["warnings"], json::parse(R"([
              "Skipped records/kb_nodes/n1.jsoN: it is not a record or tombstone file of a synced table",
              "The bundle's manifest lists 1 records, but 0 were found: some entries may be damaged.",
              "Skipped tombstones/kb_nodez/n2.json: it is not a record or tombstone file of a synced table",
              "The bundle's manifest lists 1 tombstones, but 0 were found: some entries may be damaged."
            ])"));
}

TEST_F(BundleImport, ArgumentsAndMissingBundles) {
  Computer office("Office");
  // A stale staging folder that must survive every refusal in this test.
  fs::create_directories(office.app_dir() / "sync" / "import-old");
  // A blank org id is refused as no organization before the path is looked at.
  EXPECT_EQ(orvu::test::call_error("sync_import_bundle", args(files_.path() / "none.zip", "  ")),
            "No organization is signed in");
  const std::string missing = (files_.path() / "none.zip").string();
  EXPECT_EQ(orvu::test::call_error("sync_import_bundle", args(missing)),
            "Not found: Bundle not found: " + missing);
  // A folder is not a bundle and gets the same not-found text.
  EXPECT_EQ(orvu::test::call_error("sync_import_bundle", args(files_.path())),
            "Not found: Bundle not found: " + files_.path().string());
  // Nothing was cleared before the bundle was found.
  EXPECT_EQ(sync_dir_entries(office), std::vector<std::string>{"import-old"});
  // The space check comes before the bundle lookup: this path is missing too, yet the space error
  // is the one given.
  EXPECT_EQ(orvu::test::call_error("sync_import_bundle", args(missing, "someone-else")),
            "This space is not one of yours.");
}

// Each hostile archive is refused with its text; nothing lands outside and no staging folder is
// left.
TEST_F(BundleImport, HostileArchives) {
  Computer office("Office");
  const fs::path outside = files_.path() / "outside";
  fs::create_directories(outside);
  // Four "../" followed by outside's path from the root: an entry that would land in outside if it
  // were unpacked as named.
  const std::string escape = "../../../../" + outside.lexically_relative("/").string() + "/x";
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error_start;
    // An optional (from, to) pair applied to the written bytes, for names libzip would not store
    // itself.
    std::pair<std::string, std::string> patch{};
  };
  const std::vector<Case> cases = {
      {"empty", {{"gone", ""}}, "Not an Orvu bundle: manifest.json is missing"},
      {"dotdot",
       {{"manifest.json", manifest()}, {escape, "x"}},
       "IO error: The bundle holds an unsafe entry name"},
      {"absolute", {{"/tmp/abs.json", "x"}}, "IO error: The bundle holds an unsafe entry name"},
      {"backslash", {{"a\\..\\b", "x"}}, "IO error: The bundle holds an unsafe entry name"},
      // libzip gives names as C strings: a NUL cuts the name, and the rest is checked as usual.
      {"nul",
       {{"../aXb.json", "x"}},
       "IO error: The bundle holds an unsafe entry name",
       {"aXb", std::string("a\0b", 3)}},
      {"twice",
       {{"manifest.json", manifest()}, {"manifesX.json", "{}"}},
       "IO error: The bundle holds entry manifest.json twice",
       {"manifesX", "manifest"}},
      {"newer",
       {{"manifest.json",
         R"({"format":99,"app_version":"9.0.0","org_id":"org-1","machine":{"id":"m","name":"n","created_at":"x"},"exported_at":"x","counts":{}})"}},
       ""},
      {"other org",
       {{"manifest.json",
         R"({"format":1,"app_version":"0.3.2","org_id":"org-2","machine":{"id":"m","name":"n","created_at":"x"},"exported_at":"x","counts":{}})"}},
       "This bundle belongs to a different organization and cannot be imported here."},
  };
  for (const Case& c : cases) {
    const fs::path bundle = files_.path() / (c.label + ".zip");
    write_zip(bundle, c.entries);
    // The empty case is replaced by a 22-byte end record alone: an archive that opens but has no
    // entries.
    if (c.label == "empty")
      orvu::test::write_file(bundle, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    if (!c.patch.first.empty()) patch_zip(bundle, c.patch.first, c.patch.second);
    const std::string error = orvu::test::call_error("sync_import_bundle", args(bundle));
    // rfind(prefix, 0) == 0 means the error starts with prefix; an empty error_start, as for the
    // newer format, only requires some error.
    if (!c.error_start.empty())
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.label << ": " << error;
    else
      EXPECT_FALSE(error.empty()) << c.label;
    // After every refusal no staging folder is left and outside is still empty.
    EXPECT_TRUE(sync_dir_entries(office).empty()) << c.label;
    EXPECT_TRUE(fs::is_empty(outside)) << c.label;
  }
}

// A bundle read in place lists and reads as the folder it holds would, and refuses a name that
// is both a file and a folder, or a file named twice.
TEST_F(BundleImport, ABundleReadsAsTheFolderItHolds) {
  // Names share the kb_nodes prefix with '-' and 'a' on either side of '/' in byte order, so
  // listing records/kb_nodes must stop at the folder boundary; a/deeper.json sits beside a.json,
  // and files/ is a folder entry.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"records/kb_nodes/b.json", "B"},
      {"records/kb_nodes-x/a.json", "X"},
      {"records/kb_nodes/a.json", "A"},
      {"records/kb_nodes/a/deeper.json", "D"},
      {"records/kb_nodesa.json", "Y"},
      {"manifest.json", manifest()},
      {"files/", ""},
      {"files/empty", ""},
  };
  const fs::path zip = files_.path() / "order.zip";
  write_zip(zip, entries);
  const fs::path folder = files_.path() / "order";
  // Builds the same tree on disk as the reference; names ending in '/' become folders.
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/')) {
      fs::create_directories(folder / name);
      continue;
    }
    fs::create_directories((folder / name).parent_path());
    orvu::test::write_file(folder / name, bytes);
  }
  const Source on_disk(folder);
  // A 1 MiB expansion limit, far above these few bytes.
  const Source bundle = Source::bundle(zip, 1 << 20);
  for (const char* listed : {"records", "records/kb_nodes", "records/kb_nodes/", "files", "none"})
    EXPECT_EQ(bundle.list(listed), on_disk.list(listed)) << listed;
  // Listing records yields all five files below it, so listing goes down through subfolders.
  EXPECT_EQ(bundle.list("records").size(), 5u);
  for (const auto& [name, bytes] : entries)
    if (!name.ends_with('/')) {
      EXPECT_EQ(bundle.read(name), bytes) << name;
    }
  // try_read gives nullopt for a folder, as it does for a missing file.
  EXPECT_EQ(bundle.try_read("records"), std::nullopt);
  EXPECT_EQ(bundle.try_read("records/kb_nodes/c.json"), std::nullopt);
  std::string missing_bundle, missing_disk;
  try {
    bundle.read("records/kb_nodes/c.json");
  } catch (const AppError& e) {
    missing_bundle = e.display();
  }
  try {
    on_disk.read("records/kb_nodes/c.json");
  } catch (const AppError& e) {
    missing_disk = e.display();
  }
  EXPECT_FALSE(missing_bundle.empty());
  // The missing-file error must read the same from the bundle as from the folder.
  EXPECT_EQ(missing_bundle, missing_disk);
  // Parts are joined from a descriptor.
  const int fd = bundle.open_regular("records/kb_nodes/b.json");
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);
  ::close(fd);
  EXPECT_EQ(c, 'B');

  // Each pair lists entry names in archive order and the name the error must report; in every case
  // it is the later of the two.
  const std::vector<std::pair<std::vector<std::string>, std::string>> clashes = {
      {{"a", "a/b"}, "a/b"}, {{"a/b", "a"}, "a"}, {{"a/", "a"}, "a"}, {{"a", "a/"}, "a/"}};
  for (const auto& [names, clashing] : clashes) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : names) files.push_back({name, "x"});
    const fs::path clash = files_.path() / "clash.zip";
    write_zip(clash, files);
    try {
      Source::bundle(clash, 1 << 20);
      ADD_FAILURE() << names.front() << " then " << names.back() << " was opened";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "IO error: The bundle holds entry " + clashing + " twice");
    }
  }
}

TEST_F(BundleImport, LinksTruncationAndBombs) {
  Computer office("Office");
  // A link entry lands as a plain file holding its target text, never as a link.
  const fs::path with_link = files_.path() / "link.zip";
  // The third argument marks workspace/evil as a symbolic link whose target text is /etc/passwd.
  write_zip(with_link, {{"manifest.json", manifest()}, {"workspace/evil", "/etc/passwd"}},
            {"workspace/evil"});
  const json report = orvu::test::call_ok("sync_import_bundle", args(with_link));
  EXPECT_EQ(report["workspace_added"], 1);
  EXPECT_FALSE(fs::is_symlink(office.workspace() / "evil"));
  EXPECT_EQ(orvu::test::read_file(office.workspace() / "evil"), "/etc/passwd");

  // A truncated archive.
  const fs::path whole = files_.path() / "whole.zip";
  // A 5000-byte record, so the cut below falls inside the archive's data.
  write_zip(whole, {{"manifest.json", manifest()}, {"records/x.json", std::string(5000, 'r')}});
  const std::string bytes = orvu::test::read_file(whole);
  const fs::path cut = files_.path() / "cut.zip";
  // Only the first half of the archive is kept, so the directory at its end is lost.
  orvu::test::write_file(cut, bytes.substr(0, bytes.size() / 2));
  // The refusal starts with "IO error: " and, as checked next, leaves no staging folder.
  EXPECT_EQ(orvu::test::call_error("sync_import_bundle", args(cut)).rfind("IO error: ", 0), 0u);
  EXPECT_TRUE(sync_dir_entries(office).empty());

  // Declared sizes far beyond the bound are refused before anything is written.
  EXPECT_EQ(bundle_expansion_limit(1000), BUNDLE_MIN_EXPANSION_LIMIT);
  // A 1 GiB bundle is allowed 20 GiB of unpacked data, twenty times its size.
  EXPECT_EQ(bundle_expansion_limit(1ull << 30), 20ull << 30);
  // An entry that unpacks beyond the bound: refused before anything is read.
  const fs::path bomb = files_.path() / "bomb.zip";
  // One MiB of zeros deflates to under 20 KiB, as checked next.
  write_zip(bomb, {{"manifest.json", manifest()}, {"big", std::string(1 << 20, '\0')}});
  EXPECT_LT(fs::file_size(bomb), 20u << 10);
  try {
    // 100 << 10 is 102400, the number in the message; the bundle is refused when it is opened.
    Source::bundle(bomb, 100 << 10);
    ADD_FAILURE() << "the bomb was opened";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(),
              "IO error: The bundle unpacks to more than 102400 bytes; it was not imported.");
  }
  // With a 2 MiB limit the same 1 MiB entry opens and reads whole.
  EXPECT_EQ(Source::bundle(bomb, 2 << 20).read("big").size(), 1u << 20);
}

}  // namespace
}  // namespace orvu::syncimport::test

namespace orvu::syncimport::test {
namespace {

// As the page drives it: orvu --headless imports a bundle of another computer and sends the
// progress as event lines, "unpack" once and before the import's own phases.
TEST(BundleImportHeadless, ProgressArrivesAsEventLines) {
  // Saves XDG_DATA_HOME, so the computers made below do not leave it changed.
  orvu::test::ScopedEnv restore("XDG_DATA_HOME", std::getenv("XDG_DATA_HOME")
                                                     ? std::string(std::getenv("XDG_DATA_HOME"))
                                                     : std::string());
  orvu::test::TempDir files;
  const fs::path bundle = files.path() / "lab.zip";
  {
    // The lab lives in an inner scope, and its registry context is cleared, so nothing of it is
    // active when the headless page starts.
    Computer lab("Lab PC");
    orvu::test::sql_run(
        "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES ('n1', "
        "'org-1', 'fact', 'Pump seal', 'x', '2026-03-01T10:00:00.000Z')");
    lab.export_bundle(bundle);
    core::set_registry_context(std::nullopt);
  }
  orvu::test::TempDir office;
  // The headless page runs on an empty office folder.
  orvu::test::HeadlessPage page(office.path().string());
  // Sets org-1 as the sync context before the import, which then runs against that organization.
  const json set = page.call("git_sync_set_context", {{"args", {{"org_id", "org-1"}}}});
  EXPECT_TRUE(set.contains("ok")) << set.dump();
  const json reply = page.call("sync_import_bundle",
                               {{"args", {{"org_id", "org-1"}, {"src_path", bundle.string()}}}});
  // n1 is the single row inserted.
  EXPECT_EQ(reply["ok"]["inserted"], 1) << reply.dump();
  std::vector<std::string> phases;
  for (const json& e : page.events())
    if (e["event"] == "sync-progress") phases.push_back(e["payload"]["phase"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "unpack");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "unpack"), 1);
  // At least one phase of the import itself follows the unpack.
  EXPECT_GT(phases.size(), 1u);
}

}  // namespace
}  // namespace orvu::syncimport::test

namespace orvu::syncimport::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A git-sync style export of the personal space into root, stale files removed.
void export_folder(const Computer& c, const fs::path& root) {
  syncfmt::ExportContext ctx;
  ctx.root = root;
  ctx.space_id = "org-1";
  ctx.app_data_dir = c.app_dir();
  ctx.app_version = "0.3.2";
  ctx.machine = core::machine_identity(c.app_dir());
  ctx.kind = syncfmt::ExportKind::GitSync;
  syncfmt::FolderTarget target(root);
  // The same report goes through all three steps: records first, then the space files, and the
  // meta last, taking it by move.
  syncfmt::ExportReport report = db::run_with_database(
      [&](const db::DbGuard& db) { return syncfmt::export_records(db, target, ctx); });
  syncfmt::export_space_files(target, ctx, report);
  db::run_with_database([&](const db::DbGuard& db) {
    return syncfmt::export_space_meta(db, target, ctx, std::move(report));
  });
}

void import_folder(const Computer& c, const fs::path& root) {
  ImportContext ctx;
  ctx.space_id = "org-1";
  ctx.machine = core::machine_identity(c.app_dir());
  ctx.app_data_dir = c.app_dir();
  ctx.app_version = "0.3.2";
  Source source(root);
  // check_import_source checks the folder and returns its manifest and a report; the import
  // continues that report and names the exporting machine from the manifest.
  auto [manifest, report] = check_import_source(source, ctx);
  db::run_with_database([&](const db::DbGuard& db) {
    import_sync_folder(db, source, ctx, manifest.machine.name, report);
  });
}

// Sorted by id: in byte order "x y" (space) comes before "x:y" and "x:y" before "x_y".
json node_ids() {
  return orvu::test::sql_rows("SELECT id FROM kb_nodes ORDER BY id");
}

// Ids that make one safe file name ("x y", "x_y") are deleted on one computer: each deletion
// reaches the other, by bundle and by folder, and a live namesake's record file is not taken.
TEST_F(BundleImport, DeletionsOfIdsOfOneFileNameEachArrive) {
  // Three ids that differ only in the middle character: space, underscore and colon.
  const auto nodes = [] {
    orvu::test::sql_run(
        "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES ('x y', "
        "'org-1', 'fact', 'Blank', 'a', '2026-03-01T10:00:00.000Z'), ('x_y', 'org-1', 'fact', "
        "'Under', 'b', '2026-03-01T10:00:00.000Z'), ('x:y', 'org-1', 'fact', 'Colon', 'c', "
        "'2026-03-01T10:00:00.000Z')");
  };
  {
    SCOPED_TRACE("bundle");
    Computer lab("Lab PC");
    nodes();
    const fs::path first = files_.path() / "first.zip";
    lab.export_bundle(first);
    Computer office("Office laptop");
    orvu::test::call_ok("sync_import_bundle", args(first));
    ASSERT_EQ(node_ids(), json::parse(R"([["x y"],["x:y"],["x_y"]])"));
    // Switches back to the lab, so the delete and the export below act on its data.
    lab.activate();
    // Leaves only x:y live on the lab.
    orvu::test::sql_run("DELETE FROM kb_nodes WHERE id IN ('x y', 'x_y')");
    const fs::path second = files_.path() / "second.zip";
    lab.export_bundle(second);
    office.activate();
    orvu::test::call_ok("sync_import_bundle", args(second));
    EXPECT_EQ(node_ids(), json::parse(R"([["x:y"]])"));
  }
  {
    SCOPED_TRACE("folder");
    const fs::path root = files_.path() / "repo";
    Computer lab("Lab PC");
    nodes();
    export_folder(lab, root);
    Computer office("Office laptop");
    import_folder(office, root);
    ASSERT_EQ(node_ids(), json::parse(R"([["x y"],["x:y"],["x_y"]])"));
    lab.activate();
    // The id that is the safe name stays live: its record file outlasts its namesakes' deletions.
    orvu::test::sql_run("DELETE FROM kb_nodes WHERE id IN ('x y', 'x:y')");
    export_folder(lab, root);
    // x_y.json still exists after the deletions of the other two ids.
    EXPECT_TRUE(fs::is_regular_file(root / "records" / "kb_nodes" / "x_y.json"));
    office.activate();
    import_folder(office, root);
    EXPECT_EQ(node_ids(), json::parse(R"([["x_y"]])"));
    lab.activate();
    // Last, x_y itself is deleted, so office must end with no nodes.
    orvu::test::sql_run("DELETE FROM kb_nodes WHERE id = 'x_y'");
    export_folder(lab, root);
    office.activate();
    import_folder(office, root);
    EXPECT_EQ(node_ids(), json::array());
  }
}

// A bundle from a computer with a manual, a workspace note and a knowledge node.
fs::path lab_bundle(const fs::path& dir) {
  // The same content as the first test, without timestamps.
  Computer lab("Lab PC");
  orvu::test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n1', 'org-1', "
      "'fact', 'Pump seal', 'x')");
  fs::create_directories(lab.app_dir() / "documents");
  orvu::test::write_file(lab.app_dir() / "documents" / "manual.pdf", "%PDF-1.4 manual");
  orvu::test::sql_run(
      "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
      "file_size, uploaded_by) VALUES ('d1', 'org-1', 'manual.pdf', 'Manual.pdf', "
      "'application/pdf', ?1, 15, 'user-1')",
      {(lab.app_dir() / "documents" / "manual.pdf").string()});
  fs::create_directories(lab.workspace() / "notes");
  orvu::test::write_file(lab.workspace() / "notes" / "a.md", "# A\n");
  const fs::path bundle = dir / "lab.zip";
  lab.export_bundle(bundle);
  return bundle;
}

// One item the import refuses, wherever it stands in the bundle, stops it before the manual, the
// workspace note, the records or any seen mark is written.
TEST_F(BundleImport, ARefusedItemStopsTheImportBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* in_the_way;  // a file here where the import needs a folder
    const char* error_part;
  };
  // Cases: an index declaring 2 parts of 4 bytes with only part-000 present, so the error names
  // part-001; an index that is not JSON, where the empty error_part matches any message; and a
  // file already at figures/d1 where files/figures/d1/fig.png needs a folder.
  const std::vector<Case> cases = {
      {"a part missing",
       {{"workspace/notes/big.bin.parts.json", R"({"parts":2,"size":4})"},
        {"workspace/notes/big.bin.part-000", "ab"}},
       nullptr,
       "notes/big.bin.part-001"},
      {"an unreadable index",
       {{"files/attachments/s1/a1/big.bin.parts.json", "{not json"},
        {"files/attachments/s1/a1/big.bin.part-000", "ab"}},
       nullptr,
       ""},
      {"a file where a folder goes", {{"files/figures/d1/fig.png", "F"}}, "figures/d1", "a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvu::test::TempDir dir;
    const fs::path bundle = lab_bundle(dir.path());
    // The refused entries are added after export, next to the lab's good ones.
    add_to_zip(bundle, c.entries);
    Computer office("Office");
    if (c.in_the_way != nullptr) {
      // Creates the file that stands where the import needs a folder.
      fs::create_directories((office.app_dir() / c.in_the_way).parent_path());
      orvu::test::write_file(office.app_dir() / c.in_the_way, "mine");
    }
    const std::string error = orvu::test::call_error("sync_import_bundle", args(bundle));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(office.app_dir() / "documents" / "manual.pdf"));
    EXPECT_FALSE(fs::exists(office.workspace() / "notes" / "a.md"));
    // The count of n1 nodes, documents and seen marks added together must be 0.
    EXPECT_EQ(orvu::test::sql_rows("SELECT (SELECT count(*) FROM kb_nodes WHERE id = 'n1') + "
                                   "(SELECT count(*) FROM kb_documents) + (SELECT count(*) FROM "
                                   "sync_seen)"),
              json::parse("[[0]]"));
  }
}

// A step that fails after files were written says which stay.
TEST_F(BundleImport, AFailureAfterFilesWereWrittenSaysWhatStays) {
  const fs::path bundle = lab_bundle(files_.path());
  Computer office("Office");
  // A local row that points nowhere in a table that does not sync: the records roll back.
  orvu::test::sql_run("PRAGMA foreign_keys = OFF");
  orvu::test::sql_run(
      "INSERT INTO users (id, org_id, name, email) VALUES ('u9', 'no-such-org', 'n', 'e')");
  orvu::test::sql_run("PRAGMA foreign_keys = ON");
  // The message lists what was written before the rollback: one document file and one workspace
  // file.
  EXPECT_EQ(orvu::test::call_error("sync_import_bundle", args(bundle)),
            "Import rolled back: rows in users refer to rows this machine does not have. Nothing "
            "was changed. Already applied before the failure: 1 document file, 1 workspace "
            "file.");
  // The manual stays on disk while n1 was rolled back.
  EXPECT_TRUE(fs::exists(office.app_dir() / "documents" / "manual.pdf"));
  EXPECT_EQ(orvu::test::sql_rows("SELECT count(*) FROM kb_nodes WHERE id = 'n1'"),
            json::parse("[[0]]"));
}

}  // namespace
}  // namespace orvu::syncimport::test
