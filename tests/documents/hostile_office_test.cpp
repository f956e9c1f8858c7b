// Hostile Office packages and files that are not regular files: each answers with a clear error
// or with what it really holds, bounded, and the program goes on serving an ordinary document.
// A hang fails the call's own bounded wait.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "converter_fixture.hpp"
#include "doc_fixture.hpp"
#include "hostile_office_files.hpp"

namespace orvu::test {
namespace {

namespace oh = office_hostile;

class HostileOffice : public DocTest {
 protected:
  std::string answer(const std::string& command, const fs::path& p, json extra = json::object()) {
    extra["path"] = p;
    auto reply = call(command, args(extra));
    std::string text = reply.value.is_string() ? reply.value.get<std::string>() : "";
    return reply.ok ? "ok" : text;
  }
  void still_serves() {
    auto fine = put("fine.docx", oh::docx({{"<w:document><w:t>fine</w:t></w:document>", 1}}));
    EXPECT_EQ(ok("doc_read_units", {{"path", fine}})["units"][0]["text"], "fine");
  }
};

TEST_F(HostileOffice, DeepOrHugeXmlIsRefusedClearly) {
  no_converter();
  const std::string deep = "elements nested more than 4096 deep";
  struct Case {
    std::string name, file, bytes, command, answer;
  } cases[] = {
      {"slide nested 100,000 deep", "deep.pptx", oh::slide_nested(100000), "doc_read_units",
       "XML parse error in ppt/slides/slide1.xml: " + deep},
      {"slide nested 100,000 deep, extracted", "deep.pptx", oh::slide_nested(100000),
       "file_extract_text", "Failed to read slide XML: " + deep},
      {"document nested 1,000,000 deep", "deep.docx", oh::document_nested(1000000),
       "doc_read_units", "Failed to read document.xml: " + deep},
      {"document nested 1,000,000 deep, extracted", "deep.docx", oh::document_nested(1000000),
       "file_extract_text", "Failed to read document.xml: " + deep},
      {"shared string nested 100,000 deep", "deep.xlsx", oh::shared_string_nested(100000),
       "doc_read_units", "Failed to open spreadsheet: xl/sharedStrings.xml: " + deep},
      // Under a name that tries every format, the reader's own failure stays inside.
      {"row groups nested 100,000 deep", "deep.XLSX", oh::ods_groups_nested(100000),
       "doc_read_units", "Failed to open spreadsheet: Cannot detect file format"},
      {"a tag of 20 MiB", "tag.docx", oh::document_long_tag(20u << 20), "doc_read_units",
       "Failed to read document.xml: an XML tag or declaration longer than 4 MiB"},
      {"an entry unpacking past the size it declares", "lying.docx",
       oh::document_lying(1000, 64u << 20), "doc_read_units",
       "Failed to read document.xml: the entry word/document.xml unpacks to more than the 1000 "
       "bytes it declares"},
  };
  for (const auto& c : cases) {
    auto p = put("hostile/" + c.file, c.bytes);
    EXPECT_EQ(answer(c.command, p), c.answer) << c.name;
  }
  still_serves();
}

TEST_F(HostileOffice, WorkbookTextIsBoundedWithANoteWhereItWasCut) {
  // Forty sheets of A1 and XFD500: rows end at their last value and columns past the cap are
  // left out with a note, instead of 16,384 tab-joined cells per row.
  auto p = put("wide.xlsx", oh::sheets_a1_xfd500(40));
  json units = ok("doc_read_units", {{"path", p}});
  ASSERT_EQ(units["total_units"], 40);
  std::string expected = "1" + std::string(499, '\n') +
                         "\n(truncated: 15360 more columns; full data available on demand)";
  for (const auto& u : units["units"]) EXPECT_EQ(u["text"], expected) << u["label"];

  // A row that ends early writes no tabs after its last value.
  auto short_rows = put(
      "short.xlsx",
      oh::xlsx({oh::sheet_of("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>3</v></c></row>"
                             "<row r=\"2\"><c r=\"A2\"><v>4</v></c></row>")}));
  EXPECT_EQ(ok("doc_read_units", {{"path", short_rows}})["units"][0]["text"], "1\t\t3\n4");
}

TEST_F(HostileOffice, LargeTextIsCutAtTheDocumentBudget) {
  auto p = put("long.docx", oh::document_of_text(40u << 20));
  std::string text = ok("doc_read_units", {{"path", p}})["units"][0]["text"];
  const std::string note =
      "\n(truncated: the text stops after 32 MiB; full data available on demand)";
  ASSERT_GT(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  EXPECT_LE(text.size(), (32u << 20) + note.size());
  still_serves();
}

TEST_F(HostileOffice, NamedPipesAreRefusedWithoutWaiting) {
  no_converter();
  struct Case {
    std::string file, command;
    json extra;
    std::string answer;
  } cases[] = {
      {"f.pdf", "doc_read_units", {}, "IO error: not a regular file"},
      {"f.txt", "doc_read_units", {}, "IO error: not a regular file"},
      {"f.docx", "doc_read_units", {}, "IO error: not a regular file"},
      {"f.xlsx", "doc_read_units", {}, "IO error: not a regular file"},
      {"f.pdf", "render_doc_image", {{"image_ref", "page:1"}}, "IO error: not a regular file"},
      {"f.png", "render_doc_image", {{"image_ref", "self"}}, "IO error: not a regular file"},
      {"f.pptx",
       "render_doc_image",
       {{"image_ref", "ppt/media/a.png"}},
       "IO error: not a regular file"},
      {"f.pdf", "pdf_render_page", {{"page", 1}}, "IO error: not a regular file"},
      {"f.pdf", "file_hash", {}, "IO error: not a regular file"},
      {"f.pdf", "file_extract_text", {}, "IO error: not a regular file"},
      {"f.txt", "file_extract_text", {}, "Failed to read file as UTF-8: not a regular file"},
  };
  fs::create_directories(app() / "pipes");
  for (const auto& c : cases) {
    fs::path p = app() / "pipes" / c.file;
    if (!fs::exists(p)) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    EXPECT_EQ(answer(c.command, p, c.extra), c.answer) << c.command << " " << c.file;
  }
  // A picture is answered without being opened, as for any picture.
  EXPECT_EQ(ok("file_extract_text", {{"path", app() / "pipes" / "f.png"}})["format"], "image");
  still_serves();
}

}  // namespace
}  // namespace orvu::test
