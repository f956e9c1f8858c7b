/*
 * Tests the commands that save, read, delete and open files inside the app data folder, and the
 * export commands that write wherever a path points. WorkspaceTest supplies app(), outside(),
 * sibling() and outside_state(). Most tests try paths that escape through "..", links or lookalike
 * folders, then compare outside_state() before and after to show nothing outside changed.
 * OpenNative swaps the launcher for a small shell script that records its arguments, so the exact
 * argument list handed to the launcher can be read back.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/stat.h>

#include "core/log.hpp"
#include "workspace/launcher.hpp"
#include "ws_fixture.hpp"

namespace orvu::workspace {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using nlohmann::json;
using test::args_of;
using test::call_error;
using test::call_ok;
using test::io_text;

// Turns each byte into a number from 0 to 255; reading the chars as unsigned keeps 0xff from
// becoming -1.
json bytes_of(std::string_view s) {
  json out = json::array();
  for (unsigned char c : s) out.push_back(c);
  return out;
}

class AppFiles : public test::WorkspaceTest {};

TEST_F(AppFiles, SaveReadDelete) {
  struct Case {
    json subdir;  // absent when discarded
    std::string folder;
  };
  // A null subdir saves under documents and a nested subdir creates its folders. An empty subdir
  // saves at the app root.
  const Case cases[] = {
      {json(), "documents"},
      {nullptr, "documents"},
      {"figures/2025/run", "figures/2025/run"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Six bytes including a NUL and 0xff, so binary data must survive the round trip.
    json a = {{"filename", "r.pdf"}, {"data", bytes_of(std::string("%PDF\0\xff", 6))}};
    if (!c.subdir.is_discarded()) a["subdir"] = c.subdir;
    auto saved = call_ok("file_save", args_of(a));
    fs::path expected = c.folder.empty() ? app() / "r.pdf" : app() / c.folder / "r.pdf";
    EXPECT_EQ(saved, (json{{"path", expected.string()}})) << a.dump();
    EXPECT_EQ(read_file(expected), std::string("%PDF\0\xff", 6));
    // file_read returns the bytes as numbers: the characters %, P, D, F are 37, 80, 68, 70.
    EXPECT_EQ(call_ok("file_read", args_of({{"path", saved["path"]}})),
              (json{{"data", {37, 80, 68, 70, 0, 255}}, {"size", 6}}));
  }
  // Saving again replaces; an empty array gives an empty file.
  auto p = call_ok("file_save", args_of({{"filename", "r.pdf"}, {"data", json::array()}}))["path"];
  EXPECT_EQ(read_file(p.get<std::string>()), "");

  // Delete replies with null, and a second delete of the same path reports it as not found.
  EXPECT_EQ(call_ok("file_delete", args_of({{"path", p}})), nullptr);
  EXPECT_FALSE(fs::exists(p.get<std::string>()));
  EXPECT_EQ(call_error("file_delete", args_of({{"path", p}})),
            "Not found: File not found: " + p.get<std::string>());
  // Read and delete refuse a folder with the system's EISDIR text, and the folder stays.
  EXPECT_EQ(call_error("file_read", args_of({{"path", (app() / "documents").string()}})),
            io_text(EISDIR));
  EXPECT_EQ(call_error("file_delete", args_of({{"path", (app() / "documents").string()}})),
            io_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(app() / "documents"));
}

TEST_F(AppFiles, SaveRefusals) {
  // Links inside the app folder that point outside, one of them to a place that does not exist
  // yet.
  fs::create_symlink(outside(), app() / "linkout");
  fs::create_symlink(outside() / "later", app() / "dangling");
  fs::create_directories(app() / "documents");
  // Links at the final name: one to a real outside file, one to a file that does not exist.
  fs::create_symlink(outside() / "secret.md", app() / "documents" / "evil.txt");
  fs::create_symlink(outside() / "fresh.txt", app() / "documents" / "evil2.txt");
  struct Case {
    json subdir;
    std::string filename;
    std::string expected;
  };
  // Each row holds a subdir, a filename and the exact error expected. A linked subdir is refused
  // whether its target exists or not and however deep the path below it goes. Filenames follow the
  // same component rules, and ".." is refused even inside a name.
  const Case cases[] = {
      {"..", "x", "Invalid path component: .."},
      {"a/../b", "x", "Invalid path component: a/../b"},
      {"a..b", "x", "Invalid path component: a..b"},
      {"/tmp", "x", "Invalid path component: /tmp"},
      {"\\x", "x", "Invalid path component: \\x"},
      {"C:\\x", "x", "Invalid path component: C:\\x"},
      {"C:x", "x", "Invalid path component: C:x"},
      {"linkout", "x", "Path escapes app data directory"},
      {"linkout/new/deeper", "x", "Path escapes app data directory"},
      {"dangling", "x", "Path escapes app data directory"},
      {"dangling/below", "x", "Path escapes app data directory"},
      {std::string("a\0b", 3), "x", io_text(EINVAL)},
      {"docs", "../x", "Invalid filename: ../x"},
      {"docs", "a/b", "Invalid filename: a/b"},
      {"docs", "a\\b", "Invalid filename: a\\b"},
      {"docs", "C:x.txt", "Invalid filename: C:x.txt"},
      {"docs", "report..final.pdf", "Invalid filename: report..final.pdf"},
      {"docs", std::string("x\0.pdf", 6), io_text(EINVAL)},
      {"docs", "a\nb", io_text(EINVAL)},
      {"docs", "", io_text(EISDIR)},
      {"docs", ".", io_text(EISDIR)},
      {"docs", std::string(300, 'n'), io_text(ENAMETOOLONG)},
      // Never through a link at the final name, wherever it leads and whether it leads anywhere.
      {"documents", "evil.txt", io_text(ELOOP)},
      {"documents", "evil2.txt", io_text(ELOOP)},
  };
  // Snapshot of the outside folder, compared after all the refused saves.
  auto before = outside_state();
  for (const auto& c : cases) {
    EXPECT_EQ(
        call_error(
            "file_save",
            args_of({{"subdir", c.subdir}, {"filename", c.filename}, {"data", bytes_of("pwned")}})),
        c.expected)
        << c.subdir << " / " << c.filename;
  }
  // Only the two folders a refused name is checked after were made.
  auto after = outside_state();
  // Refused filenames under subdir docs leave that folder behind, so it is dropped from the
  // comparison.
  after.erase("com.orvu.app/docs");
  EXPECT_EQ(after, before);
  // The linked outside file still holds its text, and no file appeared at the dangling link's
  // target.
  EXPECT_EQ(read_file(outside() / "secret.md"), "secret alpha");
  EXPECT_FALSE(fs::exists(outside() / "fresh.txt"));
}

TEST_F(AppFiles, DeleteRefusesTheOpenDatabaseAndItsJournals) {
  // A table with one row, read back at the end to show the database was left intact.
  test::sql_run("CREATE TABLE kept (v)");
  test::sql_run("INSERT INTO kept VALUES (1)");
  fs::create_directories(app() / "documents");
  // A hard link to the database under another name. It must be refused too, so the check cannot
  // rest on the file name alone.
  ASSERT_EQ(::link((app() / "orvu.db").c_str(), (app() / "documents" / "copy.db").c_str()), 0);
  // The database, its WAL and shared-memory files, and the hard link must each exist and survive a
  // refused delete.
  for (std::string name : {"orvu.db", "orvu.db-wal", "orvu.db-shm", "documents/copy.db"}) {
    ASSERT_TRUE(fs::exists(app() / name)) << name;
    EXPECT_EQ(call_error("file_delete", args_of({{"path", (app() / name).string()}})),
              "The database is in use: orvu.db and its journal files cannot be deleted.")
        << name;
    EXPECT_TRUE(fs::exists(app() / name)) << name;
  }
  EXPECT_EQ(test::sql_rows("SELECT v FROM kept"), json({{1}}));
}

TEST_F(AppFiles, ReadDeleteOpenRefuseWhatLiesOutside) {
  fs::create_symlink(outside() / "secret.md", app() / "to_outside.md");
  // A sibling folder whose path begins with the app folder's path must still be refused like any
  // outside path.
  write_file(app_.root() / "com.orvu.app2" / "x.md", "x");
  const std::string denied = "Access denied: path outside app data directory";
  // Outside paths reached directly, through a link, through "..", through the lookalike sibling
  // and through ".." from the sibling.
  const std::string texts[] = {
      (outside() / "secret.md").string(),
      (app() / "to_outside.md").string(),
      (app() / ".." / "outside" / "secret.md").string(),
      (app_.root() / "com.orvu.app2" / "x.md").string(),
      sibling().string() + "/../../outside/secret.md",
  };
  auto before = outside_state();
  // Every command gives the same refusal for every one of these paths.
  for (const char* cmd : {"file_read", "file_delete", "file_open_native"})
    for (const auto& t : texts) EXPECT_EQ(call_error(cmd, args_of({{"path", t}})), denied) << t;
  for (const char* cmd : {"file_read", "file_delete", "file_open_native"}) {
    // A path with a NUL and a missing file are both reported as not found, with the path as given.
    std::string nul("doc\0.pdf", 8);
    EXPECT_EQ(call_error(cmd, args_of({{"path", nul}})), "Not found: File not found: " + nul);
    std::string missing = (app() / "nope.pdf").string();
    EXPECT_EQ(call_error(cmd, args_of({{"path", missing}})),
              "Not found: File not found: " + missing);
  }
  EXPECT_EQ(outside_state(), before);
}

class Exports : public test::WorkspaceTest {};

TEST_F(Exports, WriteTextAndBytes) {
  fs::path target = outside() / "export.md";
  // The target starts with 100 bytes, so the shorter write must truncate the file.
  write_file(target, std::string(100, 'z'));
  EXPECT_EQ(
      call_ok("export_write_file", args_of({{"path", target.string()}, {"contents", "short"}})),
      nullptr);
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(call_ok("export_write_binary", args_of({{"path", target.string()},
                                                    {"data", bytes_of(std::string("\0\x01", 2))}})),
            nullptr);
  EXPECT_EQ(read_file(target), std::string("\0\x01", 2));

  std::vector<std::string> lines;
  // Debug level makes the byte-count message appear; the capture keeps only messages from the
  // files command target.
  log::init("debug");
  log::set_capture([&](log::Level, std::string_view target_name, std::string_view message) {
    if (target_name == "orvu_desktop_lib::commands::files") lines.emplace_back(message);
  });
  EXPECT_EQ(
      call_ok("export_write_binary", args_of({{"path", target.string()}, {"data", json::array()}})),
      nullptr);
  log::set_capture(nullptr);
  // Back to info so the level does not carry into later tests.
  log::init("info");
  EXPECT_EQ(read_file(target), "");
  // Exactly one message, with the path and a zero byte count.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"export_write_binary: " + target.string() + " (0 bytes)"}));

  // Blanks around a real path are part of it.
  fs::path padded = outside() / " padded.txt ";
  EXPECT_EQ(call_ok("export_write_file", args_of({{"path", padded.string()}, {"contents", "p"}})),
            nullptr);
  EXPECT_EQ(read_file(padded), "p");
}

TEST_F(Exports, Refusals) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // Each bad path is tried with both export commands and must give the same error. Blanks alone,
  // including a tab and an ideographic space, count as empty. A missing parent folder gives
  // ENOENT, a folder gives EISDIR and a NUL gives EINVAL.
  const Case cases[] = {
      {"   ", "Empty export path"},
      {"", "Empty export path"},
      {"\u3000\t", "Empty export path"},
      {(outside() / "no-such-folder" / "x.md").string(), io_text(ENOENT)},
      {outside().string(), io_text(EISDIR)},
      {(outside() / "secret.md").string() + std::string("\0.bak", 5), io_text(EINVAL)},
  };
  auto before = outside_state();
  for (const auto& c : cases) {
    EXPECT_EQ(call_error("export_write_file", args_of({{"path", c.path}, {"contents", "x"}})),
              c.expected);
    EXPECT_EQ(call_error("export_write_binary", args_of({{"path", c.path}, {"data", {1}}})),
              c.expected);
  }
  EXPECT_EQ(outside_state(), before);
}

TEST_F(Exports, PdfNativeAlwaysRefuses) {
  // Refused even with valid arguments, and no file is written.
  EXPECT_EQ(call_error("export_pdf_native",
                       args_of({{"html", "<p>x</p>"}, {"path", (outside() / "x.pdf").string()}})),
            "Native PDF export is currently macOS-only");
  EXPECT_FALSE(fs::exists(outside() / "x.pdf"));
  // Without html, argument parsing fails first and names the missing field.
  EXPECT_EQ(call_error("export_pdf_native", args_of({{"path", "x.pdf"}})),
            "invalid args `args` for command `export_pdf_native`: missing field `html`");
}

class OpenNative : public test::WorkspaceTest {
 protected:
  // ok.sh writes each argument on its own line to a file named args beside the script. fail.sh
  // prints to both streams and exits with 3.
  void SetUp() override {
    WorkspaceTest::SetUp();
    write_file(bin_.path() / "ok.sh",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname "
               "\"$0\")/args\"\n");
    write_file(bin_.path() / "fail.sh", "#!/bin/sh\necho noise; echo more >&2; exit 3\n");
    // Owner read, write and execute, so the scripts can run as launchers.
    for (const char* s : {"ok.sh", "fail.sh"})
      fs::permissions(bin_.path() / s, fs::perms::owner_all);
  }
  // Puts the default launcher back after each test.
  void TearDown() override { set_launcher_for_testing(std::nullopt); }
  // Splits the args file at newlines; the last argument's trailing newline ends the loop, so each
  // argument gives one entry.
  std::vector<std::string> launched() {
    std::vector<std::string> out;
    std::string text = read_file(bin_.path() / "args");
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  test::TempDir bin_;
};

TEST_F(OpenNative, HandsTheCanonicalPathAsOneArgument) {
  set_launcher_for_testing(std::vector<std::string>{(bin_.path() / "ok.sh").string()});
  // A name a shell would split and run: it must arrive as one argument, untouched.
  std::string name = "a b; $(touch pwned) `id`.PDF";
  write_file(app() / "documents" / name, "%PDF");
  // The launcher must get the link's target, resolved through the canonical app folder, not the
  // link path.
  fs::create_symlink(app() / "documents" / name, app() / "alias.pdf");
  EXPECT_EQ(call_ok("file_open_native", args_of({{"path", (app() / "alias.pdf").string()}})),
            nullptr);
  // Exactly one argument: the whole name with its spaces, semicolon and backticks intact.
  EXPECT_EQ(launched(),
            (std::vector<std::string>{(fs::canonical(app()) / "documents" / name).string()}));
  // Nothing in the name was run as a command.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(OpenNative, ExtensionsAndLauncherFailures) {
  set_launcher_for_testing(std::vector<std::string>{(bin_.path() / "ok.sh").string()});
  struct Case {
    const char* name;
    const char* expected;  // nullptr: opened
  };
  // Extensions compare without case, so PDF and TIFF open, yet .tif does not. Only the last suffix
  // counts, and a name without one reports ".". A name that is only ".pdf" counts as having none.
  const Case cases[] = {
      {"Report.PDF", nullptr},
      {"n.markdown", nullptr},
      {"i.TIFF", nullptr},
      {"i.tif", "Refusing to open unsupported file type: .tif"},
      {"archive.tar.gz", "Refusing to open unsupported file type: .gz"},
      {"README", "Refusing to open unsupported file type: ."},
      {".pdf", "Refusing to open unsupported file type: ."},
      {"run.sh", "Refusing to open unsupported file type: .sh"},
      {"x.desktop", "Refusing to open unsupported file type: .desktop"},
  };
  for (const auto& c : cases) {
    write_file(app() / "documents" / c.name, "x");
    auto reply = test::call("file_open_native",
                            args_of({{"path", (app() / "documents" / c.name).string()}}));
    if (c.expected == nullptr)
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply.value.dump();
    else
      EXPECT_EQ(reply.value, c.expected) << c.name;
  }

  fs::path file = fs::canonical(app()) / "documents" / "Report.PDF";
  // A failing launcher gives an error quoting the launcher and the path, with exit status 3.
  set_launcher_for_testing(std::vector<std::string>{(bin_.path() / "fail.sh").string()});
  EXPECT_EQ(call_error("file_open_native", args_of({{"path", file.string()}})),
            "Failed to open file: Launcher \"" + (bin_.path() / "fail.sh").string() + "\" \"" +
                file.string() + "\" failed with exit status: 3");
  // A launcher that does not exist reports the system's ENOENT text.
  set_launcher_for_testing(std::vector<std::string>{(bin_.path() / "missing-launcher").string()});
  EXPECT_EQ(call_error("file_open_native", args_of({{"path", file.string()}})),
            "Failed to open file: " + io_text(ENOENT).substr(10));
}

}  // namespace
}  // namespace orvu::workspace
