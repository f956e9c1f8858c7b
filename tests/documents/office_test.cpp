// Word, PowerPoint and workbook units: texts, speaker notes, picture parts, sheet text and its
// cut at 500 rows, and the number forms of cells.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"
#include "documents/sheets.hpp"

namespace orvu::test {
namespace {

class Office : public DocTest {};

// The Word main namespace declaration, spliced into each test document's root element.
const std::string W = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
const std::string REL_IMAGE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// Builds a relationships part from id, type and target triples. A target starting with "http"
// (rfind at 0 is a prefix test) is marked TargetMode External.
std::string rels(const std::vector<std::array<std::string, 3>>& items) {
  std::string s =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (auto& [id, type, target] : items)
    s += "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"" +
         (target.rfind("http", 0) == 0 ? " TargetMode=\"External\"" : "") + "/>";
  return s + "</Relationships>";
}

TEST_F(Office, WordDocumentTextAndPictures) {
  auto p = app() / "d.docx";
  write_zip(
      p,
      {{"word/document.xml",
        "<w:document " + W +
            "><w:body><w:p><w:r><w:t>Pump</w:t></w:r><w:r><w:t>ing</w:t>"
            "</w:r><w:r><w:t> </w:t></w:r><w:r><w:t>R&amp;D</w:t></w:r><w:r><w:t><![CDATA[x]]>"
            "</w:t></w:r></w:p></w:body></w:document>"},
       {"word/_rels/document.xml.rels", rels({{"rId1", REL_IMAGE, "media/image1.png"},
                                              {"rId2", REL_IMAGE, "/word/media/image2.jpeg"},
                                              {"rId3", REL_IMAGE, "media/image1.png"},
                                              {"rId4", REL_IMAGE, "http://example.invalid/x.png"},
                                              {"rId5", "http://x/styles", "styles.xml"}})}});
  // The expected answer shows relative and /word/ absolute targets both named from the package
  // root, the repeated target of rId3 listed once, and neither the external link nor the styles
  // relationship listed.
  json r = ok("doc_read_units", {{"path", p}});
  EXPECT_EQ(r, json::parse(R"({"doc_format":"docx","unit_kind":"document","total_units":1,"units":[
    {"n":1,"label":"Document","text":"Pump ing R&D","low_text":false,
     "image_refs":["word/media/image1.png","word/media/image2.jpeg"]}]})"));

  // A ZIP without word/document.xml and a file that is no ZIP at all fail with different messages;
  // rfind from 0 checks that the error starts with the given text.
  write_zip(app() / "nodoc.docx", {{"x.xml", "<a/>"}});
  EXPECT_EQ(err("doc_read_units", {{"path", app() / "nodoc.docx"}})
                .rfind("Failed to find word/document.xml in DOCX: ", 0),
            0u);
  EXPECT_EQ(err("doc_read_units", {{"path", put("plain.docx", "not a zip")}})
                .rfind("Failed to open DOCX as zip: ", 0),
            0u);
}

// Builds slide XML with short namespace URIs. An empty string gives a bare a:p with no run, and
// extra goes first inside the shape tree.
std::string slide(const std::vector<std::string>& paragraphs, const std::string& extra = "") {
  std::string s = R"(<p:sld xmlns:p="p" xmlns:a="a" xmlns:r="r"><p:cSld><p:spTree>)" + extra;
  for (auto& t : paragraphs)
    s += "<a:p>" + (t.empty() ? "" : "<a:r><a:t>" + t + "</a:t></a:r>") + "</a:p>";
  return s + "</p:spTree></p:cSld></p:sld>";
}

TEST_F(Office, SlidesInNumberOrderWithNotesAndPictures) {
  auto p = app() / "deck.pptx";
  // rId2 is embedded twice but must give one ref; rId9 has no entry in the slide's rels, so it
  // adds none.
  std::string blips =
      R"(<p:pic><a:blip r:embed="rId2"/></p:pic><p:pic><a:blip r:embed="rId2"/></p:pic><a:blip r:embed="rId9"/>)";
  // Entries are written as 10, 2, 1 so the answer's order comes from slide numbers, not from
  // archive order.
  write_zip(
      p, {{"ppt/slides/slide10.xml", slide({"Ten"})},
          {"ppt/slides/slide2.xml", slide({"", "Two", "", "lines"}, blips)},
          {"ppt/slides/_rels/slide2.xml.rels", rels({{"rId2", REL_IMAGE, "../media/image3.png"}})},
          {"ppt/slides/slide1.xml", slide({"One"})},
          {"ppt/notesSlides/notesSlide1.xml", slide({std::string(70, 'n')})},
          {"ppt/notesSlides/notesSlide2.xml", slide({"   "})}});
  json r = ok("doc_read_units", {{"path", p}});
  EXPECT_EQ(r["total_units"], 3);
  ASSERT_EQ(r["units"].size(), 3u);
  EXPECT_EQ(r["units"][0]["label"], "Slide 1");
  // Notes follow a "[Speaker notes]" line. Seventy characters of notes keep slide 1 from being
  // low_text, while slide 10 with only "Ten" is.
  EXPECT_EQ(r["units"][0]["text"], "One\n[Speaker notes]\n" + std::string(70, 'n'));
  EXPECT_FALSE(r["units"][0]["low_text"].get<bool>()) << "notes count";
  // The leading empty paragraph leaves no line, but the one between "Two" and "lines" stays as a
  // blank line.
  EXPECT_EQ(r["units"][1]["text"], "Two\n\nlines") << "whitespace-only notes add nothing";
  // ../media/image3.png is resolved from ppt/slides, giving ppt/media/image3.png.
  EXPECT_EQ(r["units"][1]["image_refs"], json({"ppt/media/image3.png"}));
  // n is the number in the slide's name, 10, though it is the third unit.
  EXPECT_EQ(r["units"][2]["n"], 10);
  EXPECT_TRUE(r["units"][2]["low_text"].get<bool>());

  // The a:t element is never closed, so the part is not well-formed XML.
  write_zip(app() / "bad.pptx", {{"ppt/slides/slide1.xml", "<p:sld><a:t>x</p:sld>"}});
  EXPECT_EQ(err("doc_read_units", {{"path", app() / "bad.pptx"}})
                .rfind("XML parse error in ppt/slides/slide1.xml: ", 0),
            0u);
}

std::string sheet_xml(const std::string& rows) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// Two sheets, Data and Empty, the second reached by an absolute target. The second shared string
// is split into runs "Ga" and "s" with a phonetic rPh of "x"; the expected text reads it as "Gas".
void write_xlsx(const fs::path& p, const std::string& sheet1, const std::string& sheet2) {
  write_zip(
      p,
      {{"xl/workbook.xml",
        R"(<workbook xmlns="m" xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Empty" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels", rels({{"rId1", "ws", "worksheets/sheet1.xml"},
                                            {"rId2", "ws", "/xl/worksheets/sheet2.xml"}})},
       {"xl/sharedStrings.xml",
        R"(<sst><si><t>Pressure</t></si><si><r><t>Ga</t></r><r><t>s</t></r><rPh><t>x</t></rPh></si></sst>)"},
       {"xl/worksheets/sheet1.xml", sheet1},
       {"xl/worksheets/sheet2.xml", sheet2},
       {"xl/media/image1.png", "png"},
       {"xl/media/image2.emf", "emf"}});
}

TEST_F(Office, WorkbookSheetsAsText) {
  auto p = app() / "book.xlsx";
  write_xlsx(
      p,
      sheet_xml(
          R"(<row r="2"><c r="B2" t="s"><v>0</v></c><c r="D2"><v>3.0</v></c></row>)"
          R"(<row r="3"><c r="B3" t="s"><v>1</v></c><c r="C3" t="b"><v>1</v></c><c r="D3" t="e"><v>#DIV/0!</v></c></row>)"
          R"(<row r="4"><c r="C4" t="inlineStr"><is><t>in line</t></is></c><c r="D4"><v>45123.25</v></c></row>)"),
      sheet_xml(""));
  // Even with unit_start 2 both sheets come back. The text starts at B2 with "Pressure", so empty
  // row 1 and column A write nothing, and empty C2 leaves two tabs before 3.0 printed as 3.
  json r = ok("doc_read_units", {{"path", p}, {"unit_start", 2}});
  EXPECT_EQ(r, json::parse(R"({"doc_format":"xlsx","unit_kind":"sheet","total_units":2,"units":[
    {"n":1,"label":"Sheet: Data","text":"Pressure\t\t3\nGas\ttrue\t#DIV/0!\n\tin line\t45123.25","low_text":false,
     "image_refs":["xl/media/image1.png","xl/media/image2.emf"]},
    {"n":2,"label":"Sheet: Empty","text":"","low_text":false}]})"));
}

TEST_F(Office, SheetTextStopsAt500RowsAndAMillionEmptyRowsCostNothing) {
  std::string rows;
  // 501 rows, one past the cut: 499 newlines join rows 1 to 500 and one more precedes the note,
  // giving the 500 counted below.
  for (int i = 1; i <= 501; ++i)
    rows += fmt::format(R"(<row r="{}"><c r="A{}"><v>{}</v></c></row>)", i, i, i);
  auto p = app() / "long.xlsx";
  std::string empty_rows;
  empty_rows.reserve(1000000 * 16);
  // A million rows with no cells; the second sheet's text must still be empty.
  for (int i = 1; i <= 1000000; ++i) empty_rows += fmt::format(R"(<row r="{}"/>)", i);
  write_xlsx(p, sheet_xml(rows), sheet_xml(empty_rows));
  json r = ok("doc_read_units", {{"path", p}});
  std::string text = r["units"][0]["text"];
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_TRUE(text.ends_with("\n500\n(truncated: 1 more rows; full data available on demand)"))
      << text.substr(text.size() - 80);
  EXPECT_EQ(r["units"][1]["text"], "");
}

TEST_F(Office, XlsFromXlwtAndOdsByContent) {
  auto xls = app() / "old.xls";
  // Builds a real binary xls with python3 and xlwt. Row 2 holds only column B, hence the "\t7"
  // line.
  auto res = run_process({"/usr/bin/python3", "-c",
                          "import sys, xlwt\n"
                          "b = xlwt.Workbook(); s = b.add_sheet('Pumps')\n"
                          "s.write(0, 0, 'Name'); s.write(0, 1, 'Flow')\n"
                          "s.write(1, 0, 'P-101'); s.write(1, 1, 2.5)\n"
                          "s.write(2, 1, 7)\n"
                          "b.add_sheet('Second')\n"
                          "b.save(sys.argv[1])\n",
                          xls.string()},
                         "", {}, std::chrono::seconds(30));
  ASSERT_EQ(res.exit_code, 0) << res.err;
  json r = ok("doc_read_units", {{"path", xls}});
  EXPECT_EQ(r["total_units"], 2);
  EXPECT_EQ(r["units"][0]["label"], "Sheet: Pumps");
  EXPECT_EQ(r["units"][0]["text"], "Name\tFlow\nP-101\t2.5\n\t7");
  EXPECT_FALSE(r["units"][0].contains("image_refs")) << "an xls file is no ZIP package";

  // Named .XLSX, holding OpenDocument: the readers are tried in turn.
  auto ods = app() / "sheet.XLSX";
  // OpenDocument content under an .XLSX name. The expected text shows the two repeated empty rows
  // give no lines and the cell's two text:p paragraphs join with a newline.
  write_zip(
      ods,
      {{"content.xml",
        R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>)"
        R"(<table:table table:name="Ods"><table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>)"
        R"(<table:table-row><table:table-cell office:value-type="float" office:value="0.1"/><table:table-cell office:value-type="string"><text:p>a</text:p><text:p>b</text:p></table:table-cell></table:table-row>)"
        R"(</table:table></office:spreadsheet></office:body></office:document-content>)"}});
  json o = ok("doc_read_units", {{"path", ods}});
  EXPECT_EQ(o["units"][0]["label"], "Sheet: Ods");
  EXPECT_EQ(o["units"][0]["text"], "0.1\ta\nb");

  EXPECT_EQ(err("doc_read_units", {{"path", put("fake.xlsx", "plain text")}})
                .rfind("Failed to open spreadsheet: ", 0),
            0u);
  // Under .XLS, plain text fails with the exact format-detection message, not just the common
  // prefix.
  EXPECT_EQ(err("doc_read_units", {{"path", put("fake.XLS", "plain text")}}),
            "Failed to open spreadsheet: Cannot detect file format");
}

// plain_number gives the shortest decimal that reads back as the same double, never in exponent
// form: 1e20 is spelled out with twenty zeros, 1.5e-7 is 0.00000015, and 0.30000000000000004 stays
// whole because 0.3 is a different double.
TEST(SheetNumbers, ShortestPlainDecimal) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{3.0, "3"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {1e20, "100000000000000000000"},
               {1.5e-7, "0.00000015"},
               {45123.25, "45123.25"},
               {123456789.123, "123456789.123"},
               {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(documents::plain_number(c.v), c.text);
}

}  // namespace
}  // namespace orvu::test
