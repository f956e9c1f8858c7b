// doc_read_units: PDF pages through the engine and through the object parser, the page-image
// rule, text windows, pictures, and what the reader refuses.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"

namespace orvu::test {
namespace {

// Reads documents into numbered units through doc_read_units.
class Units : public DocTest {};

TEST_F(Units, TwoPagePdfThroughTheEngine) {
  // A short first page is marked low_text and offered as the page image page:1; the long second
  // page gets neither.
  auto p = put("docs/two.pdf", text_pdf({"Hello first page", LONG_TEXT}));
  json r = ok("doc_read_units", {{"path", p}});
  EXPECT_EQ(r, json::parse(R"({"doc_format":"pdf","unit_kind":"page","total_units":2,"units":[
              {"n":1,"label":"Page 1","text":"Hello first page","low_text":true,"image_refs":["page:1"]},
              {"n":2,"label":"Page 2","text":")" +
                           LONG_TEXT + R"(","low_text":false}]})"));
  // Written in the fixed key order.
  auto reply = call("doc_read_units", args({{"path", p}}));
  // Sorted object keys would put image_refs ahead of n, so finding n first checks the order in
  // which the reply is written.
  EXPECT_EQ(reply.value.begin().key(), "doc_format");
  // Page 2 carries only n, label, text and low_text.
  EXPECT_EQ(reply.value["units"][1].size(), 4u) << "no image_refs key without references";
  EXPECT_EQ(reply.value["units"][0].begin().key(), "n");
}

TEST_F(Units, RangeIsClampedToThePages) {
  auto p = put("r.pdf", text_pdf({"one", "two", "three"}));
  struct Case {
    json start, end;
    std::vector<int> pages;
  } cases[] = {{nullptr, nullptr, {1, 2, 3}},
               {0, nullptr, {1, 2, 3}},
               {9, nullptr, {3}},
               {2, 1, {2}},
               {2, 2, {2}},
               {nullptr, 2, {1, 2}}};
  // A missing or 0 start means page 1, and a start past the end is clamped to page 3. An end
  // before the start leaves only the start page. total_units stays 3 for every window.
  for (const auto& c : cases) {
    json a = {{"path", p}, {"unit_start", c.start}, {"unit_end", c.end}};
    json r = ok("doc_read_units", a);
    std::vector<int> got;
    for (auto& u : r["units"]) got.push_back(u["n"]);
    EXPECT_EQ(got, c.pages) << a.dump();
    EXPECT_EQ(r["total_units"], 3);
  }
}

// A page with plenty of text is offered as an image when it draws a picture, at least 60 path
// fills or a shading. 59 fills alone are not enough, and a picture nested in forms counts only
// down to four levels. The long text keeps low_text false, so only this rule decides image_refs.
TEST_F(Units, PageImageRuleCountsPicturesAndDrawings) {
  auto image = [](PdfBuilder& b) {
    b.add(
        PdfBuilder::stream(" /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
                           "/DeviceRGB /BitsPerComponent 8",
                           std::string("\x10\x20\x30", 3)));  // object 4
  };
  auto paths = [](int n) {
    std::string s;
    // Each path is a 5 x 5 filled rectangle, stepped 10 points to the right of the previous one.
    for (int i = 0; i < n; ++i) s += fmt::format("{} 10 5 5 re f\n", 10 * i);
    return s;
  };
  // Forms nested so that the image sits in a form at the given depth (0: on the page).
  auto nested = [&](int depth) {
    return [=](PdfBuilder& b) {
      image(b);
      // The image is object 4. Each loop step wraps the previous draw in a new form named Fm{d},
      // so depth 4 ends with Fm3 at object 8 and depth 5 with Fm4 at object 9, the names the page
      // content draws.
      int inner = 4;
      std::string draw = "/Im0 Do";
      std::string res = "/Im0 4 0 R";
      for (int d = 0; d < depth; ++d) {
        inner = b.add(PdfBuilder::stream(
            fmt::format(" /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject "
                        "<< {} >> >>",
                        res),
            draw));
        res = fmt::format("/Fm{} {} 0 R", d, inner);
        draw = fmt::format("/Fm{} Do", d);
      }
    };
  };
  std::string text = text_content(LONG_TEXT, 8);
  struct Case {
    std::string name, content, xobjects;
    std::function<void(PdfBuilder&)> prepare;
    bool picture;
  } cases[] = {
      {"text only", text, "", nullptr, false},
      {"an image", text + "\nq 10 0 0 10 0 0 cm /Im0 Do Q", "/Im0 4 0 R", image, true},
      {"59 paths", text + "\n" + paths(59), "", nullptr, false},
      {"60 paths", text + "\n" + paths(60), "", nullptr, true},
      {"a shading", text + "\n" + paths(59) + "/Sh0 sh", "", nullptr, true},
      {"image in a form 4 deep", text + "\n/Fm3 Do", "/Fm3 8 0 R", nested(4), true},
      {"image in a form 5 deep", text + "\n/Fm4 Do", "/Fm4 9 0 R", nested(5), false},
  };
  for (const auto& c : cases) {
    auto p = put("rule.pdf", make_pdf({{c.content, c.xobjects}}, c.prepare));
    json u = ok("doc_read_units", {{"path", p}})["units"][0];
    EXPECT_FALSE(u["low_text"].get<bool>()) << c.name;
    EXPECT_EQ(u.contains("image_refs"), c.picture) << c.name << ": " << u.dump();
  }
}

// Without the engine the object parser still gives each page's text and low_text, but no page
// refs.
TEST_F(Units, WithoutTheEngineTheObjectParserReadsTheText) {
  no_engine();
  auto p = put("two.pdf", text_pdf({"Hello first page", LONG_TEXT}));
  json r = ok("doc_read_units", {{"path", p}});
  ASSERT_EQ(r["units"].size(), 2u);
  EXPECT_EQ(r["units"][0]["text"], "Hello first page");
  EXPECT_EQ(r["units"][1]["text"], LONG_TEXT);
  EXPECT_TRUE(r["units"][0]["low_text"].get<bool>());
  EXPECT_FALSE(r["units"][0].contains("image_refs")) << "no pictures without the engine";
  // A document without pages still shows one empty page there, while counting none.
  auto empty = put("empty.pdf", make_pdf({}));
  json e = ok("doc_read_units", {{"path", empty}});
  EXPECT_EQ(e["total_units"], 0);
  ASSERT_EQ(e["units"].size(), 1u);
  EXPECT_EQ(e["units"][0]["label"], "Page 1");
  documents::set_engine_folders_for_testing({engine_dir()});
  EXPECT_EQ(ok("doc_read_units", {{"path", empty}})["units"].size(), 0u);
}

TEST_F(Units, ParserDecodesEncodingsAndToUnicodeMaps) {
  // A Type0 font whose two-byte codes map through a ToUnicode CMap.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <0000> "
      "<FFFF> endcodespacerange 2 beginbfchar <0001> <00E9> <0002> <2014> endbfchar 1 beginbfrange "
      "<0010> <0012> <0041> endbfrange endcmap end end";
  // Codes 0001 and 0002 map one to one, and 0010 to 0012 map to 0041 onward, so the six codes in
  // the Tj give U+00E9, U+2014, A, B, C and U+00E9 again. The 0xE9 byte in the second text object
  // comes out through F1 as the same UTF-8 pair, and a newline separates the two text lines.
  std::string pdf = make_pdf(
      {{"BT /F2 12 Tf 72 700 Td <000100020010001100120001> Tj ET\nBT /F1 12 Tf 72 680 Td (caf\xe9) "
        "Tj ET",
        ""}},
      [&](PdfBuilder& b) {
        b.add(PdfBuilder::stream("", cmap));  // 4
        b.add(
            "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 4 0 R "
            "/DescendantFonts [] >>");  // 5
      });
  // Put F2 into the page's fonts.
  auto at = pdf.find("/F1 3 0 R");
  // The 9-byte '/F1 3 0 R' becomes 19 bytes, shifting every later offset by 10.
  pdf.replace(at, 9, "/F1 3 0 R /F2 5 0 R");
  // Offsets moved by 10 bytes after that point: rebuild through the parser's own recovery.
  no_engine();
  auto p = put("enc.pdf", pdf);
  json r = ok("doc_read_units", {{"path", p}});
  EXPECT_EQ(r["units"][0]["text"],
            "\xC3\xA9\xE2\x80\x94"
            "ABC\xC3\xA9\ncaf\xC3\xA9");
}

// Exactly 20000 characters is still a single 'document' unit labelled Document.
TEST_F(Units, TextFilesWholeOrInWindows) {
  std::string exact(20000, 'a');
  json one = ok("doc_read_units", {{"path", put("exact.txt", exact)}});
  EXPECT_EQ(one["unit_kind"], "document");
  EXPECT_EQ(one["units"][0]["label"], "Document");
  EXPECT_EQ(one["units"][0]["text"], exact);

  std::string line(999, 'x');
  std::string text;
  // Forty 999-character lines with CRLF endings. In the output each line ends in a bare LF, so a
  // line is 1000 bytes and a 20000-byte window holds 20 lines, which gives two windows.
  for (int i = 0; i < 40; ++i) text += line + "\r\n";
  text += "\n\n  \n";
  json w = ok("doc_read_units", {{"path", put("long.log", text)}});
  EXPECT_EQ(w["unit_kind"], "window");
  ASSERT_EQ(w["total_units"], 2) << "the blank tail makes no window";
  EXPECT_EQ(w["units"][0]["label"], "Part 1");
  EXPECT_EQ(w["units"][0]["text"].get<std::string>().size(), 20000u);
  EXPECT_EQ(w["units"][1]["text"].get<std::string>(), [&] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += line + "\n";
    return s;
  }());

  // A single 20001-character line stays one unit although it is over 20000 characters: its kind is
  // document, its label is Part 1, and a trailing newline is added.
  json single = ok("doc_read_units", {{"path", put("one.md", std::string(20001, 'y'))}});
  EXPECT_EQ(single["unit_kind"], "document");
  EXPECT_EQ(single["units"][0]["label"], "Part 1");
  EXPECT_EQ(single["units"][0]["text"], std::string(20001, 'y') + "\n");

  // A UTF-8 byte order mark is kept in the text, not stripped.
  json bom = ok("doc_read_units", {{"path", put("bom.json", "\xEF\xBB\xBF{}")}});
  EXPECT_EQ(bom["units"][0]["text"], "\xEF\xBB\xBF{}");
}

TEST_F(Units, PicturesAreTheirOwnImage) {
  // The .JPEG name alone makes this an image unit that refers to itself. The content is never
  // read, so bytes that are not a picture still succeed.
  json r = ok("doc_read_units", {{"path", put("photo.JPEG", "not read at all")}});
  EXPECT_EQ(
      r,
      json::parse(
          R"({"doc_format":"image","unit_kind":"image","total_units":1,"units":[{"n":1,"label":"Image","text":"","low_text":true,"image_refs":["self"]}]})"));
}

TEST_F(Units, RefusalsAndTheirTexts) {
  // A link in app data to a file outside is refused like the file itself, and a '..' path that
  // reaches outside gets the outside-app-data message, not the traversal one. A missing extension
  // shows as '.', and bytes 0xFF 0xFE fail the UTF-8 read. Report.PDF reaches the PDF loader
  // despite its upper-case extension, and only that prefix is checked.
  write_file(outside() / "secret.txt", "secret");
  fs::create_symlink(outside() / "secret.txt", app() / "link.txt");
  struct Case {
    std::string path, error;
  } cases[] = {
      {(app() / "missing.pdf").string(),
       "Not found: File not found: " + (app() / "missing.pdf").string()},
      {(outside() / "secret.txt").string(), "Access denied: path outside app data directory"},
      {(app() / "link.txt").string(), "Access denied: path outside app data directory"},
      {(app() / ".." / "outside" / "secret.txt").string(),
       "Access denied: path outside app data directory"},
      {put("noext", "x").string(), "Unsupported format: ."},
      {put("a.xlsb", "x").string(), "Unsupported format: .xlsb"},
      {put("bad.txt", "\xff\xfe").string(),
       "Failed to read file as UTF-8: stream did not contain valid UTF-8"},
      {put("Report.PDF", "%PDF-1.4 garbage").string(), ""},
  };
  for (const auto& c : cases) {
    std::string e = err("doc_read_units", {{"path", c.path}});
    if (c.error.empty())
      EXPECT_EQ(e.rfind("Failed to load PDF: ", 0), 0u) << e;
    else
      EXPECT_EQ(e, c.error) << c.path;
  }
  // Arguments without path fail at parsing, before any file check.
  EXPECT_EQ(err("doc_read_units", {{"unit_start", 1}}),
            "invalid args `args` for command `doc_read_units`: missing field `path`");
}

}  // namespace
}  // namespace orvu::test
