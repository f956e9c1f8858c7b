// Chat attachments: round trips, hostile names and ids, reading what an extraction wrote, and
// deleting.
#include <map>

#include <gtest/gtest.h>

#include "converter_fixture.hpp"
#include "core/text.hpp"

namespace orvu::test {
namespace {

// Fixture for the attachment commands, whose files live under the app folder's chat-attachments
// directory.
class Attachments : public DocTest {
 protected:
  // Folder where install_converter puts the converter used by attachment_extract.
  TempDir tools_;
  fs::path root() const { return app() / "chat-attachments"; }
  void TearDown() override {
    // no_converter runs at the end of every test, before the base class tears down.
    no_converter();
    DocTest::TearDown();
  }
  // Sets session_id "s1" and id "a1" over any given values, so commands address root()/s1/a1.
  json ids(json extra = json::object()) {
    extra["session_id"] = "s1";
    extra["id"] = "a1";
    return extra;
  }
};

// attachment_save stores the decoded bytes at root/session/id/filename and reports the path and
// size. attachment_register and attachment_read_base64 then see that same file.
TEST_F(Attachments, SaveRegisterReadRoundTrip) {
  json saved = ok("attachment_save", ids({{"filename", "notes.txt"}, {"data_base64", "aGVsbG8="}}));
  EXPECT_EQ(saved, json({{"storage_path", (root() / "s1" / "a1" / "notes.txt").string()},
                         {"size_bytes", 5}}));
  EXPECT_EQ(read_file(root() / "s1" / "a1" / "notes.txt"), "hello");
  EXPECT_EQ(ok("attachment_register", ids({{"filename", "notes.txt"}}))["size_bytes"], 5);
  EXPECT_EQ(ok("attachment_read_base64", ids({{"filename", "notes.txt"}})),
            json({{"data_base64", "aGVsbG8="}}));
  // Bad base64 is refused before a file is written.
  EXPECT_EQ(err("attachment_save", ids({{"filename", "x.bin"}, {"data_base64", "a$=="}}))
                .rfind("Invalid base64: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(root() / "s1" / "a1" / "x.bin"));
  // Registering needs the file to exist already.
  EXPECT_EQ(err("attachment_register", ids({{"filename", "later.pdf"}})),
            "Attachment file not found \u2014 write it before registering");
  EXPECT_EQ(err("attachment_save", json{{"session_id", "s"}, {"id", "i"}, {"filename", "f"}}),
            "invalid args `args` for command `attachment_save`: missing field `data_base64`");
}

// Each bad filename is refused with the same text by every command that takes one, and each bad
// session id or id by every command. Only attachment_delete words it as "Invalid id".
TEST_F(Attachments, HostileNamesAndIdsAreRefusedBeforeAnythingIsMade) {
  write_file(root() / "s1" / "keep" / "k.txt", "keep");
  // The explicit length keeps the embedded NUL; without it the string would end after "a".
  const std::string nul("a\0b", 3);
  const std::vector<std::string> bad_names = {"..\\x.txt", "a/b.txt", "C:x.txt", "..",
                                              ".",         "",        nul};
  for (const auto& name : bad_names) {
    json a = ids({{"filename", name}, {"data_base64", "aGk="}});
    for (const char* cmd :
         {"attachment_save", "attachment_register", "attachment_read_base64", "attachment_extract"})
      EXPECT_EQ(err(cmd, a), "Invalid filename") << cmd << " " << json(name).dump();
  }
  // No folder exists for s1/a1 after all the refused calls, so refusal comes before any directory
  // is made.
  EXPECT_FALSE(fs::exists(root() / "s1" / "a1")) << "no folder made for a refused name";
  const std::vector<std::string> bad_ids = {"..", "a/b", "a\\b", "c:d", "", ".", nul};
  for (const auto& bad : bad_ids) {
    for (json a :
         {json{{"session_id", bad}, {"id", "a1"}}, json{{"session_id", "s1"}, {"id", bad}}}) {
      a["filename"] = "f.txt";
      a["data_base64"] = "aGk=";
      a["relative_path"] = "f.txt";
      for (const char* cmd : {"attachment_save", "attachment_register", "attachment_read_base64",
                              "attachment_read_relative", "attachment_extract"})
        EXPECT_EQ(err(cmd, a), "Invalid attachment id or session id") << cmd << " " << a.dump();
      EXPECT_EQ(err("attachment_delete", a), "Invalid id") << a.dump();
    }
  }
  // The existing keep folder under s1 is untouched.
  EXPECT_EQ(read_file(root() / "s1" / "keep" / "k.txt"), "keep")
      << "the session and its folder stay";
}

// Parent steps, absolute paths and leading backslashes are refused by form. A link inside the
// folder that resolves outside is refused as an escape, and a missing file reports its relative
// path.
TEST_F(Attachments, ReadRelativeStaysInsideTheFolder) {
  ok("attachment_save", ids({{"filename", "f.txt"}, {"data_base64", "aGk="}}));
  write_file(root() / "s1" / "a1" / "images" / "p1.png", "png");
  write_file(outside() / "secret.txt", "secret");
  fs::create_symlink(outside() / "secret.txt", root() / "s1" / "a1" / "images" / "leak.png");
  EXPECT_EQ(ok("attachment_read_relative", ids({{"relative_path", "images/p1.png"}})),
            json({{"data_base64", "cG5n"}}));
  struct Case {
    std::string rel, error;
  } cases[] = {{"..\\other", "Invalid relative_path"},
               {"/etc/passwd", "Invalid relative_path"},
               {"\\x", "Invalid relative_path"},
               {"images/leak.png", "Path escapes attachment directory"},
               {"images/none.png", "Not found: attachment artifact: images/none.png"}};
  for (const auto& c : cases)
    EXPECT_EQ(err("attachment_read_relative", ids({{"relative_path", c.rel}})), c.error) << c.rel;
}

// Without a converter, extraction fails and writes no extracted.md. With the fake converter it
// writes the markdown and images and reports the markdown size and a page count.
TEST_F(Attachments, ExtractionWritesMarkdownAndImages) {
  ok("attachment_save", ids({{"filename", "manual.pdf"}, {"data_base64", "JVBERg=="}}));
  no_converter();
  EXPECT_EQ(err("attachment_extract", ids({{"filename", "manual.pdf"}}))
                .rfind("MinerU not installed.", 0),
            0u);
  EXPECT_FALSE(fs::exists(root() / "s1" / "a1" / "extracted.md")) << "nothing written on failure";

  install_converter(tools_.path(), Converter::Ok);
  json r = ok("attachment_extract", ids({{"filename", "manual.pdf"}}));
  fs::path dir = root() / "s1" / "a1";
  std::string md = read_file(dir / "extracted.md");
  EXPECT_EQ(r, json({{"markdown_path", (dir / "extracted.md").string()},
                     {"image_filenames", {"a.jpg", "a.jpg"}},
                     {"markdown_chars", md.size()},
                     {"page_count", 5}}));
  EXPECT_EQ(read_file(dir / "images" / "a.jpg"), "jpegdata");
  EXPECT_EQ(ok("attachment_read_relative", ids({{"relative_path", "extracted.md"}}))["data_base64"],
            core::base64_encode(md));
  // A missing source file is reported with its full path under the attachment folder.
  EXPECT_EQ(err("attachment_extract", ids({{"filename", "gone.docx"}})),
            "Attachment file not found: " + (dir / "gone.docx").string());
}

// Delete removes only s1/a1 and returns null, and deleting again still returns null.
TEST_F(Attachments, DeleteRemovesOneAttachmentOnly) {
  ok("attachment_save", ids({{"filename", "f.txt"}, {"data_base64", "aGk="}}));
  write_file(root() / "s1" / "other" / "o.txt", "o");
  EXPECT_TRUE(ok("attachment_delete", ids()).is_null());
  EXPECT_FALSE(fs::exists(root() / "s1" / "a1"));
  EXPECT_TRUE(fs::exists(root() / "s1" / "other" / "o.txt"));
  EXPECT_TRUE(ok("attachment_delete", ids()).is_null()) << "a second delete removes nothing";
  // A session folder that is a link leads nowhere this command will follow.
  write_file(outside() / "victim" / "a1" / "v.txt", "v");
  fs::create_symlink(outside() / "victim", root() / "linked");
  EXPECT_EQ(err("attachment_delete", {{"session_id", "linked"}, {"id", "a1"}}),
            "Path escapes attachment directory");
  EXPECT_TRUE(fs::exists(outside() / "victim" / "a1" / "v.txt"));
}

// Every file below the outside folder with its bytes, to show that nothing there was read,
// written or removed.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
  return out;
}

// Links planted below chat-attachments, where a session folder, an attachment folder or a file
// belongs: no command reads, writes or removes anything they lead to.
TEST_F(Attachments, LinksPlantedInTheFolderAreNeverFollowed) {
  write_file(outside() / "victim" / "a1" / "f.txt", "secret");
  write_file(outside() / "victim" / "images" / "a.jpg", "theirs");
  fs::create_directories(root());
  fs::create_symlink(outside() / "victim", root() / "linked-session");
  fs::create_directories(root() / "s2");
  fs::create_symlink(outside() / "victim" / "a1", root() / "s2" / "linked-id");
  fs::create_directories(root() / "s3" / "a3");
  fs::create_symlink(outside() / "victim" / "a1" / "f.txt", root() / "s3" / "a3" / "f.txt");
  const auto before = tree_of(outside());

  const std::string escapes = "Path escapes attachment directory";
  const json places[] = {{{"session_id", "linked-session"}, {"id", "a1"}},
                         {{"session_id", "s2"}, {"id", "linked-id"}},
                         {{"session_id", "s3"}, {"id", "a3"}}};
  for (json a : places) {
    a["filename"] = "f.txt";
    a["relative_path"] = "f.txt";
    for (const char* cmd : {"attachment_register", "attachment_read_base64",
                            "attachment_read_relative", "attachment_extract"})
      EXPECT_EQ(err(cmd, a), escapes) << cmd << " " << a.dump();
    a["data_base64"] = "bWluZQ==";
    // Only the s3 case plants a link at the file itself rather than at a folder.
    if (a["session_id"] == "s3") {
      // The link at the file's name is replaced by the file, not written through.
      ok("attachment_save", a);
      EXPECT_FALSE(fs::is_symlink(root() / "s3" / "a3" / "f.txt"));
      EXPECT_EQ(read_file(root() / "s3" / "a3" / "f.txt"), "mine");
    } else {
      EXPECT_EQ(err("attachment_save", a), escapes) << a.dump();
      EXPECT_EQ(err("attachment_delete", a), escapes) << a.dump();
    }
  }
  EXPECT_EQ(tree_of(outside()), before);
}

// Extraction replaces file links at images/a.jpg and extracted.md with its own files. A link in
// place of the images folder makes it fail, and the outside file keeps its bytes in both cases.
TEST_F(Attachments, ExtractionWritesNothingThroughAPlantedLink) {
  write_file(outside() / "victim" / "a.jpg", "theirs");
  install_converter(tools_.path(), Converter::Ok);
  ok("attachment_save", ids({{"filename", "manual.pdf"}, {"data_base64", "JVBERg=="}}));
  const fs::path dir = root() / "s1" / "a1";
  fs::create_directories(dir / "images");
  fs::create_symlink(outside() / "victim" / "a.jpg", dir / "images" / "a.jpg");
  fs::create_symlink(outside() / "victim" / "a.jpg", dir / "extracted.md");
  ok("attachment_extract", ids({{"filename", "manual.pdf"}}));
  EXPECT_EQ(read_file(dir / "images" / "a.jpg"), "jpegdata");
  EXPECT_FALSE(fs::is_symlink(dir / "extracted.md"));
  EXPECT_EQ(read_file(outside() / "victim" / "a.jpg"), "theirs");

  fs::remove_all(dir / "images");
  fs::create_symlink(outside() / "victim", dir / "images");
  EXPECT_EQ(err("attachment_extract", ids({{"filename", "manual.pdf"}})),
            "Path escapes attachment directory");
  EXPECT_EQ(tree_of(outside()),
            (std::map<std::string, std::string>{{"victim", "/"}, {"victim/a.jpg", "theirs"}}));
}

}  // namespace
}  // namespace orvu::test
