// Small hostile Office packages, built when asked: XML nested far deeper than any real part,
// parts that unpack to far more than their archive's size, entries whose header lies about their
// size, and workbooks whose few cells declare a huge area. Each entry is deflated as it is made,
// so a package of hundreds of MiB of XML costs no more memory than its compressed form. Shared by
// the hostile-input test and its bench, so that both measure the same files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvu::test::office_hostile {

// An entry's content as runs of one text repeated: {"<a>", 1000} is "<a>" a thousand times.
using Runs = std::vector<std::pair<std::string, uint64_t>>;

struct Entry {
  std::string name;
  Runs runs;
  std::optional<uint32_t> declared;  // the size the headers claim, when it is to lie
};

inline std::string le16(unsigned v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF)};
}
inline std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// A ZIP archive of deflated entries, written by hand.
inline std::string zip_of(const std::vector<Entry>& entries) {
  std::string body, central;
  for (const auto& e : entries) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string data, batch;
    std::vector<unsigned char> out(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t size = 0;
    auto push = [&](const std::string& piece, int flush) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size()));
      size += piece.size();
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = uInt(piece.size());
      int ret = Z_OK;
      do {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        ret = deflate(&z, flush);
        data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
      } while (z.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    };
    for (const auto& [text, count] : e.runs) {
      for (uint64_t i = 0; i < count; ++i) {
        batch += text;
        if (batch.size() >= (1u << 20)) {
          push(batch, Z_NO_FLUSH);
          batch.clear();
        }
      }
    }
    push(batch, Z_FINISH);
    deflateEnd(&z);
    uint32_t declared = e.declared ? *e.declared : uint32_t(size);
    uint32_t offset = uint32_t(body.size());
    std::string common = le16(20) + le16(0) + le16(8) + le16(0) + le16(0) + le32(uint32_t(crc)) +
                         le32(uint32_t(data.size())) + le32(declared) +
                         le16(uint16_t(e.name.size())) + le16(0);
    body += le32(0x04034b50) + common + e.name + data;
    central += le32(0x02014b50) + le16(20) + common + le16(0) + le16(0) + le16(0) + le32(0) +
               le32(offset) + e.name;
  }
  std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(uint16_t(entries.size())) +
                    le16(uint16_t(entries.size())) + le32(uint32_t(central.size())) +
                    le32(uint32_t(body.size())) + le16(0);
  return body + central + end;
}

// One element name opened n times, then closed n times, inside head and tail.
inline Runs nested(const std::string& head, const std::string& element, uint64_t n,
                   const std::string& tail) {
  return {{head, 1}, {"<" + element + ">", n}, {"</" + element + ">", n}, {tail, 1}};
}

inline std::string docx(Runs document) {
  return zip_of({{"word/document.xml", std::move(document), {}}});
}

inline std::string pptx(Runs slide) {
  return zip_of({{"ppt/slides/slide1.xml", std::move(slide), {}}});
}

// A workbook of the given sheets (each sheet's XML as runs) and shared strings.
inline std::string xlsx(const std::vector<Runs>& sheets, Runs shared = {}) {
  std::string list, rels;
  std::vector<Entry> entries;
  for (size_t i = 1; i <= sheets.size(); ++i) {
    list += fmt::format("<sheet name=\"S{0}\" sheetId=\"{0}\" r:id=\"rId{0}\"/>", i);
    rels += fmt::format(
        "<Relationship Id=\"rId{0}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/worksheet\" Target=\"worksheets/sheet{0}.xml\"/>",
        i);
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i), sheets[i - 1], {}});
  }
  entries.push_back({"xl/workbook.xml",
                     {{"<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                       "relationships\"><sheets>" +
                           list + "</sheets></workbook>",
                       1}},
                     {}});
  entries.push_back(
      {"xl/_rels/workbook.xml.rels", {{"<Relationships>" + rels + "</Relationships>", 1}}, {}});
  if (!shared.empty()) entries.push_back({"xl/sharedStrings.xml", std::move(shared), {}});
  return zip_of(entries);
}

inline Runs sheet_of(const std::string& cells) {
  return {{"<worksheet><sheetData>" + cells + "</sheetData></worksheet>", 1}};
}

// ---- the files ----

inline std::string slide_nested(uint64_t n) {
  return pptx(nested("<p:sld><p:cSld><p:spTree>", "a:p", n, "</p:spTree></p:cSld></p:sld>"));
}

inline std::string document_nested(uint64_t n) {
  return docx(nested("<w:document><w:body>", "w:p", n, "</w:body></w:document>"));
}

inline std::string shared_string_nested(uint64_t n) {
  return xlsx({sheet_of("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>")},
              nested("<sst><si>", "r", n, "</si></sst>"));
}

// An OpenDocument sheet of row groups nested n deep, under a name that makes the reader try
// every workbook format.
inline std::string ods_groups_nested(uint64_t n) {
  return zip_of({{"content.xml",
                  nested("<office:document-content><office:body><office:spreadsheet>"
                         "<table:table table:name=\"T\">",
                         "table:table-row-group", n,
                         "</table:table></office:spreadsheet></office:body>"
                         "</office:document-content>"),
                  {}}});
}

// A Word document whose one part declares `declared` bytes and unpacks to `real` zero bytes.
inline std::string document_lying(uint32_t declared, uint64_t real) {
  return zip_of({{"word/document.xml", {{std::string(1 << 16, '\0'), real >> 16}}, declared}});
}

inline std::string document_long_tag(uint64_t bytes) {
  return docx({{"<w:document><w:body><w:p w:x=\"", 1},
               {std::string(1 << 10, 'x'), bytes >> 10},
               {"\"/></w:body></w:document>", 1}});
}

// A Word document of `bytes` of text in one run.
inline std::string document_of_text(uint64_t bytes) {
  return docx({{"<w:document><w:body><w:p><w:r><w:t>", 1},
               {std::string(1023, 'w') + " ", bytes >> 10},
               {"</w:t></w:r></w:p></w:body></w:document>", 1}});
}

// A part of n empty elements: a document model of it costs many times its size.
inline std::string document_of_elements(uint64_t n) {
  return docx({{"<w:document><w:body>", 1}, {"<a/>", n}, {"</w:body></w:document>", 1}});
}

// Sheets that each hold A1 and the cell at the last column of row 500.
inline std::string sheets_a1_xfd500(size_t sheets) {
  std::vector<Runs> list(sheets, sheet_of("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                          "<row r=\"500\"><c r=\"XFD500\"><v>2</v></c></row>"));
  return xlsx(list);
}

// Sheets of `rows` rows each, every row one number: the workbook's XML far past what is read.
inline std::string sheets_of_rows(size_t sheets, uint64_t rows) {
  std::vector<Runs> list(sheets, {{"<worksheet><sheetData>", 1},
                                  {"<row><c><v>1</v></c></row>", rows},
                                  {"</sheetData></worksheet>", 1}});
  return xlsx(list);
}

// Shared strings of n short strings, one cell using the first.
inline std::string shared_strings_many(uint64_t n) {
  return xlsx({sheet_of("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>")},
              {{"<sst>", 1}, {"<si><t>s</t></si>", n}, {"</sst>", 1}});
}

// n slides, each of `bytes` of paragraphs.
inline std::string slides_large(size_t n, uint64_t bytes) {
  std::vector<Entry> entries;
  for (size_t i = 1; i <= n; ++i)
    entries.push_back(
        {fmt::format("ppt/slides/slide{}.xml", i),
         {{"<p:sld>", 1}, {"<a:p><a:r><a:t>x</a:t></a:r></a:p>", bytes / 34}, {"</p:sld>", 1}},
         {}});
  return zip_of(entries);
}

}  // namespace orvu::test::office_hostile
