// Hostile documents: each answers with a clear error (or what it really holds) within bounded
// time, and never by allocating what it declares.
#include <gtest/gtest.h>

#include <zlib.h>

#include "doc_fixture.hpp"

namespace orvu::test {
namespace {

std::string le16(unsigned v) {
  return {char(v & 0xFF), char(v >> 8)};
}
std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// A ZIP holding one deflated entry of `size` zero bytes, written by hand so that making it costs
// no more memory than its compressed form.
std::string zip_bomb(const std::string& name, uint32_t size) {
  std::string data;
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
  uLong crc = crc32(0, nullptr, 0);
  for (uint32_t done = 0; done < size;) {
    uInt n = std::min<uint32_t>(uint32_t(zeros.size()), size - done);
    crc = crc32(crc, zeros.data(), n);
    done += n;
    z.next_in = zeros.data();
    z.avail_in = n;
    int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string local = le32(0x04034b50) + le16(20) + le16(0) + le16(8) + le16(0) + le16(0) +
                      le32(uint32_t(crc)) + le32(uint32_t(data.size())) + le32(size) +
                      le16(uint16_t(name.size())) + le16(0) + name;
  std::string central = le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(8) + le16(0) +
                        le16(0) + le32(uint32_t(crc)) + le32(uint32_t(data.size())) + le32(size) +
                        le16(uint16_t(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) +
                        le32(0) + le32(0) + name;
  std::string body = local + data;
  std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                    le32(uint32_t(central.size())) + le32(uint32_t(body.size())) + le16(0);
  return body + central + end;
}

std::string png_declaring(uint32_t w, uint32_t h) {
  std::string ihdr = "IHDR";
  for (uint32_t v : {w, h})
    for (int k = 3; k >= 0; --k) ihdr += char((v >> (8 * k)) & 0xFF);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), uInt(ihdr.size()));
  std::string out = "\x89PNG\r\n\x1a\n";
  out += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  for (int k = 3; k >= 0; --k) out += char((crc >> (8 * k)) & 0xFF);
  // A little pixel data, so that a reader gets as far as wanting the rest.
  std::string idat = "IDAT" + std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
  uLong icrc = crc32(0, reinterpret_cast<const Bytef*>(idat.data()), uInt(idat.size()));
  out += std::string("\x00\x00\x00\x0a", 4) + idat;
  for (int k = 3; k >= 0; --k) out += char((icrc >> (8 * k)) & 0xFF);
  return out + std::string("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
}

std::string jpeg_declaring(uint16_t w, uint16_t h) {
  std::string j = documents::encode_jpeg(quadrants(8, 8), 80);
  size_t sof = j.find("\xFF\xC0");
  j[sof + 5] = char(h >> 8);
  j[sof + 6] = char(h & 0xFF);
  j[sof + 7] = char(w >> 8);
  j[sof + 8] = char(w & 0xFF);
  return j;
}

class Hostile : public DocTest {};

TEST_F(Hostile, EachAnswersClearlyAndQuickly) {
  std::string pdf = text_pdf({LONG_TEXT, "second"});
  const std::string bomb = zip_bomb("word/document.xml", 300u << 20);
  struct Case {
    std::string name, file, bytes, command;
    json extra;
    std::string answer;  // expected error prefix; "ok" for a successful answer
  } cases[] = {
      {"truncated PDF",
       "cut.pdf",
       pdf.substr(0, pdf.size() / 2),
       "doc_read_units",
       {},
       "Failed to load PDF: "},
      {"truncated PDF, parser",
       "cut.pdf",
       pdf.substr(0, pdf.size() / 2),
       "file_extract_text",
       {},
       "Failed to load PDF: "},
      {"not a PDF",
       "junk.pdf",
       std::string(5000, 'x'),
       "pdf_render_page",
       {{"page", 1}},
       "Failed to load PDF: "},
      {"ZIP bomb as DOCX",
       "bomb.docx",
       bomb,
       "doc_read_units",
       {},
       "Failed to read document.xml: the entry word/document.xml unpacks to more than 256 MiB"},
      {"ZIP bomb as media",
       "bomb.pptx",
       bomb,
       "render_doc_image",
       {{"image_ref", "word/document.xml"}},
       "IO error: the entry word/document.xml unpacks to more than 256 MiB"},
      {"PNG declaring 100000 x 100000",
       "huge.png",
       png_declaring(100000, 100000),
       "render_doc_image",
       {{"image_ref", "self"}},
       "Image decode failed: 100000 x 100000 pixels need more than the 512 MiB"},
      {"JPEG declaring 65000 x 65000",
       "huge.jpg",
       jpeg_declaring(65000, 65000),
       "render_doc_image",
       {{"image_ref", "self"}},
       "Image decode failed: 65000 x 65000 pixels need more than the 512 MiB"},
      {"photo declaring 65000 x 65000",
       "huge.jpeg",
       jpeg_declaring(65000, 65000),
       "photo_stage_one",
       {{"staging_dir", ""}, {"stem", "x"}},
       "Could not read the photo: 65000 x 65000 pixels"},
      {"HEIC with a broken header",
       "broken.heic",
       "\x00\x00\x00\x18"
       "ftypheic" +
           std::string(64, '\x7f'),
       "photo_stage_one",
       {{"staging_dir", ""}, {"stem", "x"}},
       "This Linux machine cannot decode HEIC"},
      {"sheet that is not a workbook",
       "rows.xlsx",
       zip_bomb("xl/workbook.xml", 1000),
       "doc_read_units",
       {},
       "Failed to open spreadsheet: "},
  };
  for (auto& c : cases) {
    auto p = put("hostile/" + c.file, c.bytes);
    json a = c.extra;
    if (c.command == "photo_stage_one") {
      a["src"] = p;
      a["staging_dir"] = app() / "photo-staging" / "h";
    } else {
      a["path"] = p;
    }
    auto started = std::chrono::steady_clock::now();
    auto reply = call(c.command, args(a));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    std::string text =
        reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    if (c.answer == "ok") {
      EXPECT_TRUE(reply.ok) << c.name << ": " << text;
    } else {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(text.substr(0, c.answer.size()), c.answer) << c.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace orvu::test
