// file_extract_text and the converter: plain files, the built-in readers, and the converter's
// output, failures and time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>

#include "converter_fixture.hpp"
#include "documents/reader_commands.hpp"
#include "support/time_scale.hpp"

namespace orvu::test {
namespace {

// Each test starts with the converter pointed at a location that does not exist, so
// file_extract_text uses the built-in readers unless the test installs the script; TearDown points
// it away again and puts the time limit back to 600 seconds, so a shortened limit never reaches
// the next test.
class Extract : public DocTest {
 protected:
  // Holds the converter script and the out_dir, mode and child files that the script writes.
  TempDir tools_;
  // Conversions that answers point to stay: they go into a temporary folder of the test's own.
  TempDir tmp_;
  // Built from tmp_, so tmp_ must stay declared above this member, because members are constructed
  // in declaration order; kept conversions land under this TMPDIR.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  void SetUp() override {
    DocTest::SetUp();
    no_converter();
  }
  void TearDown() override {
    no_converter();
    documents::set_converter_time_limit(std::chrono::seconds(600));
    DocTest::TearDown();
  }
};

// Extensions match whatever their case: notes.MD reports "md", and photo.JPG reports an image with
// 0 pages and a fixed placeholder text even though the file is empty.
TEST_F(Extract, PlainFilesImagesAndRefusals) {
  EXPECT_EQ(ok("file_extract_text", {{"path", put("notes.MD", "# Hi")}}),
            json::parse(R"({"text":"# Hi","pages":1,"format":"md","images":[]})"));
  EXPECT_EQ(ok("file_extract_text", {{"path", put("empty.txt", "")}}),
            json::parse(R"({"text":"","pages":1,"format":"txt","images":[]})"));
  EXPECT_EQ(
      ok("file_extract_text", {{"path", put("photo.JPG", "")}}),
      json::parse(
          R"({"text":"OCR not yet available for Phase 1","pages":0,"format":"image","images":[]})"));
  struct Case {
    std::string name, error;
  } cases[] = {{"a.markdown", "Unsupported file format: .markdown"},
               {"page.html", "Unsupported file format: .html"},
               {"README", "Unsupported file format: ."},
               {"bad.csv", "Failed to read file as UTF-8: stream did not contain valid UTF-8"}};
  // Each refused file holds the single byte 0xFF: unknown extensions are refused by name, a name
  // with no extension reports ".", and bad.csv is read as text and fails the UTF-8 check.
  for (const auto& c : cases)
    EXPECT_EQ(err("file_extract_text", {{"path", put(c.name, "\xff")}}), c.error) << c.name;
  EXPECT_EQ(err("file_extract_text", {{"path", (app() / "gone.jpg").string()}}),
            "Not found: File not found: " + (app() / "gone.jpg").string());
}

// For the texts "A", "" and "C", the empty page 2 adds nothing and page 3 gets a "--- Page 3 ---"
// marker; the first page with text gets no marker, even when it is page 2, as in b.pdf.
TEST_F(Extract, BuiltInPdfPptxDocxAndWorkbookText) {
  auto pdf = put("a.pdf", text_pdf({"A", "", "C"}));
  EXPECT_EQ(ok("file_extract_text", {{"path", pdf}})["text"], "A\n\n\n--- Page 3 ---\n\nC\n");
  auto late = put("b.pdf", text_pdf({"", "B", "C"}));
  EXPECT_EQ(ok("file_extract_text", {{"path", late}})["text"], "B\n\n\n--- Page 3 ---\n\nC\n");
  // One page is blank and one only fills a rectangle, so neither has text; the notice is returned
  // and both pages still count, while a PDF with no pages reports 0.
  auto scanned = put("s.pdf", make_pdf({{"", ""}, {"0 0 10 10 re f", ""}}));
  EXPECT_EQ(ok("file_extract_text", {{"path", scanned}}),
            json({{"text", "(No extractable text found in PDF \u2014 may be image-based)"},
                  {"pages", 2},
                  {"format", "pdf"},
                  {"images", json::array()}}));
  EXPECT_EQ(ok("file_extract_text", {{"path", put("none.pdf", make_pdf({}))}})["pages"], 0);

  auto deck = app() / "d.pptx";
  auto slide = [](const std::string& t) {
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>" + t + "</a:t></a:r></a:p></p:sld>";
  };
  // The slides are written out of order, but the text follows the slide numbers; slide 3 has no
  // text and gets no marker yet still counts toward pages 4, and slide 4's bare a:t still gives
  // "word".
  write_zip(deck, {{"ppt/slides/slide2.xml", slide("B")},
                   {"ppt/slides/slide1.xml", slide("A")},
                   {"ppt/slides/slide3.xml", "<p:sld xmlns:p=\"p\"/>"},
                   {"ppt/slides/slide4.xml", "<a:t xmlns:a=\"a\">word</a:t>"}});
  EXPECT_EQ(ok("file_extract_text", {{"path", deck}}),
            json({{"text", "--- Slide 1 ---\nA\n\n--- Slide 2 ---\nB\n\n--- Slide 4 ---\nword\n"},
                  {"pages", 4},
                  {"format", "pptx"},
                  {"images", json::array()}}));
  // A package with no slides gives the PPTX notice, not an empty text.
  write_zip(app() / "empty.pptx", {{"docProps/app.xml", "<a/>"}});
  EXPECT_EQ(ok("file_extract_text", {{"path", app() / "empty.pptx"}})["text"],
            "(No extractable text found in PPTX)");

  // The runs are joined with nothing between them, so the run holding one space yields "one two".
  write_zip(app() / "w.docx",
            {{"word/document.xml",
              "<w:document xmlns:w=\"w\"><w:t>one</w:t><w:t> </w:t><w:t>two</w:t></w:document>"}});
  EXPECT_EQ(ok("file_extract_text", {{"path", app() / "w.docx"}}),
            json::parse(R"({"text":"one two","pages":1,"format":"docx","images":[]})"));

  // The sheet's name comes from workbook.xml, and its rId1 leads through the rels file to
  // sheet1.xml; an inline string and a value cell in one row are joined by a tab under a "---
  // Sheet: S1 ---" header.
  write_zip(
      app() / "book.xlsx",
      {{"xl/workbook.xml",
        R"(<workbook xmlns:r="r"><sheets><sheet name="S1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml",
        R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>flow</t></is></c><c r="B1"><v>2</v></c></row></sheetData></worksheet>)"}});
  EXPECT_EQ(
      ok("file_extract_text", {{"path", app() / "book.xlsx"}}),
      json::parse(
          R"({"text":"--- Sheet: S1 ---\nflow\t2\n","pages":1,"format":"xlsx","images":[]})"));
}

// The script writes its output under out/report.final/auto, with only the last extension removed
// from the stem; the content list's highest page_idx of 4 gives pages 5, and of the markdown's
// four image references the answer keeps two, the first being images/a.jpg.
TEST_F(Extract, ConverterOutputWithImagesAndPages) {
  install_converter(tools_.path(), Converter::Ok);
  auto doc = app() / "report.final.docx";
  write_zip(doc, {{"word/document.xml", "<w:document xmlns:w=\"w\"/>"}});
  json r = ok("file_extract_text", {{"path", doc}});
  EXPECT_EQ(r["format"], "mineru-docx");
  EXPECT_EQ(r["pages"], 5);
  EXPECT_TRUE(r["text"].get<std::string>().rfind("Title\n", 0) == 0);
  ASSERT_EQ(r["images"].size(), 2u) << r.dump();
  EXPECT_EQ(r["images"][0]["reference"], "images/a.jpg");
  // echo ends the recorded folder with a newline, which pop_back removes.
  std::string out_dir = read_file(tools_.path() / "out_dir");
  out_dir.pop_back();
  EXPECT_TRUE(r["images"][0]["path"].get<std::string>().rfind(out_dir + "/report.final/auto/", 0) ==
              0);
  // The script records the folder's mode with stat before it writes anything.
  EXPECT_EQ(read_file(tools_.path() / "mode"), "700\n") << "a private folder";
  EXPECT_EQ(read_file(r["images"][0]["path"].get<std::string>()), "jpegdata")
      << "readable at the path the answer gives";

  // With no stem/auto folder, the larger of the two markdown files is taken, no content list
  // leaves pages at 0, and of b.png, notes.txt and c.JPG only b.png is reported.
  install_converter(tools_.path(), Converter::OtherLayout);
  auto conv = documents::run_mineru(doc, "docx");
  EXPECT_EQ(conv.text.text, "the larger markdown");
  EXPECT_EQ(conv.text.pages, 0u);
  ASSERT_EQ(conv.text.images.size(), 1u);
  EXPECT_EQ(conv.text.images[0].reference, "images/b.png");
  // run_mineru's result keeps its output folder alive while conv is in scope.
  EXPECT_TRUE(fs::exists(conv.text.images[0].path)) << "there while the conversion is held";
}

// Each kept conversion carries a .orvu-kept-conversion marker; aging first's marker by two days
// lets the sweep during the third conversion remove first, while other, which matches the name
// shape but has no marker, stays.
TEST_F(Extract, KeptConversionsAreRemovedAfterADayAndOnlyOurs) {
  install_converter(tools_.path(), Converter::Ok);
  auto doc = app() / "r.docx";
  write_zip(doc, {{"word/document.xml", "<w:document/>"}});
  auto convert = [&] {
    json r = ok("file_extract_text", {{"path", doc}});
    std::string out_dir = read_file(tools_.path() / "out_dir");
    out_dir.pop_back();
    EXPECT_TRUE(fs::exists(r["images"][0]["path"].get<std::string>()));
    return fs::path(out_dir);
  };
  // Sets both access and modification times 2 * 86400 seconds back, on the path itself rather than
  // on a link's target.
  auto two_days_ago = [](const fs::path& p) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2 * 86400;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  fs::path first = convert();
  fs::path second = convert();
  // A folder of the same name shape that is not ours, as old as can be.
  fs::path other = tmp_.path() / ".tmpOTHER1";
  fs::create_directories(other);
  two_days_ago(other);
  two_days_ago(first / ".orvu-kept-conversion");
  fs::path third = convert();
  EXPECT_FALSE(fs::exists(first)) << "kept a day, then removed";
  EXPECT_TRUE(fs::exists(second)) << "younger than a day";
  EXPECT_TRUE(fs::exists(third));
  EXPECT_TRUE(fs::exists(other)) << "not ours";
}

// The script writes 600 two-byte "é" characters to stderr and exits 1; the error quotes 500 of
// them, which is 1000 bytes.
TEST_F(Extract, ConverterFailuresFallBackToTheBuiltInReader) {
  install_converter(tools_.path(), Converter::Fails);
  auto pdf = put("a.pdf", text_pdf({"Alpha"}));
  try {
    documents::run_mineru(pdf, "pdf");
    FAIL();
  } catch (const AppError& e) {
    std::string quoted;
    for (int i = 0; i < 500; ++i) quoted += "\xC3\xA9";
    EXPECT_EQ(e.display(), "MinerU failed: " + quoted);
  }
  // file_extract_text swallows the same failure, answers from the built-in PDF reader, and leaves
  // no output folder behind.
  EXPECT_EQ(ok("file_extract_text", {{"path", pdf}})["format"], "pdf");
  std::string out_dir = read_file(tools_.path() / "out_dir");
  out_dir.pop_back();
  EXPECT_FALSE(fs::exists(out_dir));
}

// The script starts a background sleep, records its pid in child, then sleeps itself; after 700 ms
// both processes must be gone, and only then is the output folder removed.
TEST_F(Extract, AConverterPastItsTimeIsKilledWithItsChildrenBeforeItsFolderGoes) {
  install_converter(tools_.path(), Converter::Hangs);
  documents::set_converter_time_limit(std::chrono::milliseconds(700));
  auto pdf = put("a.pdf", text_pdf({"Alpha"}));
  auto started = std::chrono::steady_clock::now();
  try {
    documents::run_mineru(pdf, "pdf");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "MinerU timed out after 10 minutes");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(std::chrono::seconds(10)));
  int child = std::stoi(read_file(tools_.path() / "child"));
  EXPECT_TRUE(test::wait_until([&] { return !process_running(child); }, std::chrono::seconds(5)))
      << "the converter's own child was killed too";
  // Kills a child that survived, so a failing run leaves no process behind.
  if (process_running(child)) ::kill(child, SIGKILL);
  std::string out_dir = read_file(tools_.path() / "out_dir");
  out_dir.pop_back();
  EXPECT_FALSE(fs::exists(out_dir));
}

// The empty file is checked against its known digest; the 65536- and 65537-byte files are checked
// only against sha256sum.
TEST(Hash, DigestsAndSizes) {
  TempAppData data(Database::NotPrepared);
  auto dir = data.app_dir();
  struct Case {
    size_t size;
    const char* sha;
  } cases[] = {{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
               {65536, nullptr},
               {65537, nullptr}};
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    // i * 7 + 3 wraps modulo 256, so the bytes vary along the file.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    fs::path p = dir / fmt::format("f{}.bin", c.size);
    write_file(p, bytes);
    json r = call_ok("file_hash", {{"args", {{"path", p}}}});
    EXPECT_EQ(r["size"], c.size);
    std::string sha = r["sha256"];
    EXPECT_EQ(sha.size(), 64u);
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (c.sha) {
      EXPECT_EQ(sha, c.sha);
    }
    // The same digest as one call over the whole buffer.
    auto whole = run_process({"/usr/bin/sha256sum", p.string()}, "", {}, std::chrono::seconds(10));
    EXPECT_EQ(whole.out.substr(0, 64), sha);
  }
  // A path outside the app data folder is refused before it is read.
  EXPECT_EQ(call_error("file_hash", {{"args", {{"path", "/etc/hostname"}}}}),
            "Access denied: path outside app data directory");
}

}  // namespace
}  // namespace orvu::test
