// The preflight and the copy of a folder's files into the application data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses the manifest, overwrites one top-level member with the given value, and serializes it
// again, so each case differs from a valid manifest in one field only; for example, with(manifest,
// "format", 4) keeps every other member unchanged.
std::string with(const std::string& manifest, const char* key, json value) {
  json m = json::parse(manifest);
  m[key] = std::move(value);
  return m.dump();
}

// Returns the display text of the AppError the preflight throws, or "passed" when it returns
// normally; the returned manifest and report are dropped, and any exception other than AppError
// reaches the test unchanged.
std::string preflight_error(const FolderBuilder& folder, const ImportContext& ctx) {
  try {
    check_import_source(Source(folder.root()), ctx);
  } catch (const AppError& e) {
    return e.display();
  }
  return "passed";
}

// Each case writes at most a manifest.json and a space.json into its own folder and expects one
// exact message; a case with no space text writes no space.json.
TEST_F(ImportTest, PreflightRefusals) {
  const std::string manifest = syncfmt::write_manifest([] {
    syncfmt::Manifest m;
    m.format = 1;
    m.app_version = "0.3.2";
    m.org_id = PERSONAL;
    m.machine = {"m", "n", T10};
    m.exported_at = T10;
    return m;
  }());
  // The two variants show that unknown members are tolerated ("an extra member" passes) while a
  // missing required member makes the manifest unreadable.
  json lacking = json::parse(manifest);
  lacking.erase("counts");
  json extra = json::parse(manifest);
  extra["more"] = 1;
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no file
    std::optional<std::string> space;
    std::string expected;
  };
  // A format above 3 is refused as coming from a newer Orvu, but 4294967296 (2^32) does not fit in
  // a u32, so it is reported as unreadable rather than as newer; for space.json the accepted
  // format is 1.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "Not an Orvu bundle: manifest.json is missing"},
      {"empty", "", std::nullopt,
       "Not an Orvu bundle: manifest.json is unreadable (parse error at line 1, column 1: syntax "
       "error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal)"},
      {"no counts", lacking.dump(), std::nullopt,
       "Not an Orvu bundle: manifest.json is unreadable (missing field `counts`)"},
      {"an extra member", extra.dump(), std::nullopt, "passed"},
      {"format 4", with(manifest, "format", 4), std::nullopt,
       "This bundle was made by a newer Orvu (format 4). Update Orvu, then import it."},
      {"format 3", with(manifest, "format", 3), std::nullopt, "passed"},
      {"format too large", with(manifest, "format", 4294967296), std::nullopt,
       "Not an Orvu bundle: manifest.json is unreadable (invalid value: integer `4294967296`, "
       "expected u32)"},
      {"other organization", with(manifest, "org_id", "x"), std::nullopt,
       "This bundle belongs to a different organization and cannot be imported here."},
      {"other team space", manifest, syncfmt::write_space_file({1, "someone-else", "T", "u", T10}),
       "This repository belongs to another team space and cannot be synced here."},
      {"space format 2", manifest, syncfmt::write_space_file({2, PERSONAL, "T", "u", T10}),
       "This repository was made by a newer Orvu (space format 2). Update Orvu, then sync."},
      {"space format 1", manifest, syncfmt::write_space_file({1, PERSONAL, "T", "u", T10}),
       "passed"},
      {"unreadable space file", manifest, "{\"format\":1}",
       "The repository's space.json is unreadable: missing field `space_id`"},
  };
  for (const Case& c : cases) {
    // The case's text names its folder, so the cases never share files.
    FolderBuilder folder(dir_.path() / c.what);
    // Removed first so that only the case's own manifest, if any, is present, which the "missing"
    // case relies on; fs::remove on an absent file just returns false.
    fs::remove(folder.root() / "manifest.json");
    if (c.manifest) folder.raw("manifest.json", *c.manifest);
    if (c.space) folder.raw("space.json", *c.space);
    // The streamed name says which case failed.
    EXPECT_EQ(preflight_error(folder, context()), c.expected) << c.what;
  }
}

TEST_F(ImportTest, PreflightWarnings) {
  struct Case {
    const char* app_version;
    const char* machine;
    bool repository;
    std::vector<std::string> warnings;
  };
  static constexpr std::string_view newer =
      "This bundle comes from a newer Orvu ({}). Fields this version does "
      "not know are skipped.";
  // Fills the one {} of the template with the bundle's version.
  auto newer_than = [&](const char* v) { return fmt::format(newer, v); };
  const Case cases[] = {
      {"0.3.10", "other", false, {newer_than("0.3.10")}},
      {"0.3.2.0", "other", false, {}},
      {"0.3", "other", false, {}},
      {"0.4", "other", false, {newer_than("0.4")}},
      {"v9", "other", false, {}},
      {"0.3.2", "this-machine", false, {"This bundle was exported from this same machine."}},
      {"0.3.2", "this-machine", true, {}},
      {"1.0",
       "this-machine",
       false,
       {"This bundle was exported from this same machine.", newer_than("1.0")}},
  };
  for (const Case& c : cases) {
    // Version and machine together name the folder, because every pair in the table is distinct
    // while neither is on its own.
    FolderBuilder folder(dir_.path() / (std::string(c.app_version) + c.machine));
    folder.manifest(1, c.app_version, c.machine);
    ImportContext ctx = context();
    // Only this flag separates the "0.3.2 this-machine" cases, one warned and one not.
    ctx.repository = c.repository;
    auto [manifest, report] = check_import_source(Source(folder.root()), ctx);
    EXPECT_EQ(report.warnings, c.warnings) << c.app_version << " " << c.machine;
    // The preflight also fills in the bundle's machine id and the start instant that close_report
    // later measures from.
    EXPECT_EQ(report.bundle.machine_id, c.machine);
    EXPECT_TRUE(report.started.has_value());
  }
  // Leading space is ignored, "3-beta" still yields 3, and the empty part after the last dot
  // yields 0.
  EXPECT_EQ(parse_version(" 1.10.3-beta."), (std::vector<std::uint64_t>{1, 10, 3, 0}));
  // A part too large for 64 bits (about 1.8e19 at most) turns into 0 rather than failing, and the
  // rest still parses.
  EXPECT_EQ(parse_version("99999999999999999999.1"), (std::vector<std::uint64_t>{0, 1}));
}

// Of the seven regular documents, a.pdf and console.txt are copied; CON.txt and Lpt1 (device names
// in any case, with or without an extension), "dot." (trailing dot) and c:d.pdf (colon) are
// skipped with warnings in byte order; present.pdf already exists here and is counted as present,
// not overwritten.
TEST_F(ImportTest, CopyInOfDocumentsFiguresAndAttachments) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  folder_.raw("files/documents/a.pdf", "A")
      .raw("files/documents/console.txt", "c")
      .raw("files/documents/CON.txt", "x")
      .raw("files/documents/Lpt1", "x")
      .raw("files/documents/dot.", "x")
      .raw("files/documents/c:d.pdf", "x")
      .raw("files/documents/present.pdf", "theirs")
      .raw("files/figures/d1/fig.png", "F")
      .raw("files/attachments/s1/a1/big.bin.parts.json", R"({"parts":2,"size":4})")
      .raw("files/attachments/s1/a1/big.bin.part-000", "ab")
      .raw("files/attachments/s1/a1/big.bin.part-001", "cd");
  // A dangling link to a file outside the bundle; it is neither copied nor followed, and draws no
  // warning.
  fs::create_symlink(outside / "secret", folder_.root() / "files/documents/link.pdf");
  // A FIFO in the bundle is left out without a warning, like the link.
  ASSERT_EQ(::mkfifo((folder_.root() / "files/documents/fifo.pdf").c_str(), 0600), 0);
  fs::create_directories(app_.app_dir() / "documents");
  // Local content that differs from the bundle's, to prove that an existing file wins.
  std::ofstream(app_.app_dir() / "documents/present.pdf") << "mine";

  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> progress;
  ImportContext ctx = context();
  // Records every progress call; the expectation below shows one call per phase with current 0 and
  // the phase's file count as total.
  ctx.progress = [&](std::string_view phase, std::uint64_t current, std::uint64_t total) {
    progress.emplace_back(std::string(phase), current, total);
  };
  Source source(folder_.root());
  auto [manifest, report] = check_import_source(source, ctx);
  copy_sync_files(source, ctx, report);
  EXPECT_EQ(report.documents_copied, 2u);
  EXPECT_EQ(report.figures_copied, 1u);
  EXPECT_EQ(report.attachments_copied, 1u);
  EXPECT_EQ(report.files_present, 1u);
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "Skipped an unsafe path in the bundle: files/documents/CON.txt",
                                 "Skipped an unsafe path in the bundle: files/documents/Lpt1",
                                 "Skipped an unsafe path in the bundle: files/documents/c:d.pdf",
                                 "Skipped an unsafe path in the bundle: files/documents/dot.",
                             }));
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(app_.app_dir() / "documents/present.pdf"), "mine");
  // The two parts are joined in order into one file under chat-attachments, and that file counts
  // as one attachment.
  EXPECT_EQ(slurp(app_.app_dir() / "chat-attachments/s1/a1/big.bin"), "abcd");
  EXPECT_EQ(slurp(app_.app_dir() / "figures/d1/fig.png"), "F");
  EXPECT_FALSE(fs::exists(app_.app_dir() / "documents/link.pdf"));
  EXPECT_TRUE(fs::is_empty(outside));
  // The documents total of 7 leaves out the link and the FIFO, and the attachments total of 1
  // counts the parted file once rather than its three stored pieces.
  EXPECT_EQ(progress,
            (decltype(progress){
                {"files/documents", 0, 7}, {"files/figures", 0, 1}, {"files/attachments", 0, 1}}));
}

// A directory link inside the application data folder, where figures/d1 should be a real folder,
// must make the copy fail with AppError instead of writing fig.png outside.
TEST_F(ImportTest, CopyInNeverWritesThroughALinkHere) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(app_.app_dir() / "figures");
  fs::create_directory_symlink(outside, app_.app_dir() / "figures/d1");
  folder_.raw("files/figures/d1/fig.png", "F");
  Source source(folder_.root());
  auto [manifest, report] = check_import_source(source, context());
  EXPECT_THROW(copy_sync_files(source, context(), report), AppError);
  EXPECT_TRUE(fs::is_empty(outside));
}

// Only a valid list whose entries all name a known kind and match nothing waiting returns false;
// unparseable text, an unknown prefix or an entry without a colon all count as waiting.
TEST_F(ImportTest, WaitingTargets) {
  // A tombstone for case "gone" makes "case:gone" a waiting target.
  sql("INSERT INTO sync_tombstones (table_name, record_id) VALUES ('investigations', 'gone')");
  db::run_with_database([&](const db::DbGuard& db) {
    EXPECT_FALSE(waiting_targets_present("[]", db));
    EXPECT_TRUE(waiting_targets_present("not json", db));
    EXPECT_TRUE(waiting_targets_present(R"(["case:gone"])", db));
    EXPECT_TRUE(waiting_targets_present(R"(["space:org-1"])", db));
    EXPECT_FALSE(waiting_targets_present(R"(["case:nope","space:nope"])", db));
    EXPECT_TRUE(waiting_targets_present(R"(["other:x"])", db));
    EXPECT_TRUE(waiting_targets_present(R"(["nocolon"])", db));
  });
}

}  // namespace
}  // namespace orvu::syncimport::test
