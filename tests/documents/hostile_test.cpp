// Hostile documents: each answers with a clear error (or what it really holds), and never by
// allocating what it declares.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include "doc_fixture.hpp"
#include "hostile_files.hpp"

namespace orvu::test {
namespace {

// Writes a 16-bit ZIP field as two bytes, low byte first. le32 builds on it, so le32(0x04034b50)
// yields the bytes 0x50, 0x4b, 0x03, 0x04 in that order.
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
  // Uses raw deflate (window bits -15, so no zlib header or trailer) because a ZIP entry of method
  // 8 holds the bare deflate stream. Level 1 keeps compressing hundreds of MiB of zeros quick.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // The same 1 MiB of zeros is fed again and again, so a 300 MiB entry needs only this buffer plus
  // the growing compressed output. out is the 64 KiB window deflate writes into.
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
  uLong crc = crc32(0, nullptr, 0);
  // Each pass takes at most 1 MiB: 300 MiB is 300 passes, and only the last is flagged Z_FINISH so
  // the stream gets its final block. The CRC covers the uncompressed bytes, which is what ZIP
  // headers record.
  for (uint32_t done = 0; done < size;) {
    uInt n = std::min<uint32_t>(uint32_t(zeros.size()), size - done);
    crc = crc32(crc, zeros.data(), n);
    done += n;
    z.next_in = zeros.data();
    z.avail_in = n;
    int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    // Drains deflate until it leaves part of out unused, which means it wants more input. A full
    // buffer means more output may still be waiting.
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // Local header fields in order: signature, version 20, flags 0, method 8 (deflate), time and
  // date 0, CRC, compressed size, the true uncompressed size, name length, no extra field, then
  // the name.
  std::string local = le32(0x04034b50) + le16(20) + le16(0) + le16(8) + le16(0) + le16(0) +
                      le32(uint32_t(crc)) + le32(uint32_t(data.size())) + le32(size) +
                      le16(uint16_t(name.size())) + le16(0) + name;
  // The central entry repeats the local fields after a version-made-by. It adds comment, disk and
  // attribute fields, and a local header offset of 0, since the one entry starts the archive.
  std::string central = le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(8) + le16(0) +
                        le16(0) + le32(uint32_t(crc)) + le32(uint32_t(data.size())) + le32(size) +
                        le16(uint16_t(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) +
                        le32(0) + le32(0) + name;
  std::string body = local + data;
  // End record: one entry on disk 0, the central directory's size, and its offset, which equals
  // local header plus data because the directory follows them directly.
  std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                    le32(uint32_t(central.size())) + le32(uint32_t(body.size())) + le16(0);
  return body + central + end;
}

// Starts from a small JPEG made by documents::encode_jpeg and hands it, with w and h, to
// hostile::jpeg_declaring, so every JPEG case begins from data the encoder itself produced.
std::string jpeg_declaring(uint16_t w, uint16_t h) {
  return hostile::jpeg_declaring(documents::encode_jpeg(quadrants(8, 8), 80), w, h);
}

class Hostile : public DocTest {};

TEST_F(Hostile, EachAnswersClearlyAndQuickly) {
  std::string pdf = text_pdf({LONG_TEXT, "second"});
  // 300 << 20 is 314,572,800 bytes, past the 256 MiB named in both ZIP bomb answers, while the
  // compressed form stays small. One copy serves both the DOCX and the media case.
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
       hostile::png_declaring(100000, 100000),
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
  // photo_stage_one reads src and staging_dir, so the case's empty staging_dir is replaced by one
  // under the app directory. Every other command takes path.
  for (auto& c : cases) {
    auto p = put("hostile/" + c.file, c.bytes);
    json a = c.extra;
    if (c.command == "photo_stage_one") {
      a["src"] = p;
      a["staging_dir"] = app() / "photo-staging" / "h";
    } else {
      a["path"] = p;
    }
    // The answer is what is checked; a hang fails the call's own bounded wait.
    auto reply = call(c.command, args(a));
    // Non-string replies are dumped as JSON so a failing expectation still shows what came back.
    std::string text =
        reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    if (c.answer == "ok") {
      EXPECT_TRUE(reply.ok) << c.name << ": " << text;
    } else {
      if (c.answer == "ok") {
        EXPECT_TRUE(reply.ok) << c.name << ": " << text;
        continue;
      }
      EXPECT_FALSE(reply.ok) << c.name;
      // Compares a prefix only: if the text is shorter than the expected start, substr returns the
      // whole text, which then differs and fails.
      EXPECT_EQ(text.substr(0, c.answer.size()), c.answer) << c.name << ": " << text;
    }
  }
}

// Each hostile input answers with its own clear error; afterwards the program and its engine
// still serve an ordinary file.
struct HostileCase {
  std::string name, file;
  // Called only when run reaches the case, so each file is built inside any address-space cap the
  // test has set, and only one case's bytes are held at a time.
  std::function<std::string()> make;
  std::string command;
  json extra;
  std::string answer;  // the error's beginning, or "ok" for an answer
};

class HostileInputs : public DocTest {
 protected:
  // Puts each case's file under hostile/, fills in the arguments its command expects and checks
  // how the answer starts. Afterwards an ordinary PDF must still render at width 100 and read as
  // one unit, showing the engine survived.
  void run(const std::vector<HostileCase>& cases) {
    for (const auto& c : cases) {
      auto p = put("hostile/" + c.file, c.make());
      json a = c.extra;
      if (c.command == "photo_stage_one") {
        a["src"] = p;
        a["staging_dir"] = app() / "photo-staging" / "h";
        a["stem"] = "x";
      } else if (c.command == "photo_assemble") {
        // photo_assemble takes a list of pages, here the hostile file turned 90 degrees, and
        // writes a PDF to output_path.
        a["pages"] = json::array({{{"path", p}, {"rotation", 90}}});
        a["output_path"] = app() / "photo-staging" / "out.pdf";
      } else {
        a["path"] = p;
      }
      auto reply = call(c.command, args(a));
      std::string text =
          reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
      if (c.answer == "ok") {
        EXPECT_TRUE(reply.ok) << c.name << ": " << text;
        continue;
      }
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(text.substr(0, c.answer.size()), c.answer) << c.name << ": " << text;
    }
    auto pdf = put("fine.pdf", text_pdf({LONG_TEXT}));
    json page = ok("pdf_render_page", {{"path", pdf}, {"page", 1}, {"max_width", 100}});
    EXPECT_EQ(page["width"], 100);
    EXPECT_EQ(ok("doc_read_units", {{"path", pdf}})["total_units"], 1);
  }
};

// Caps this process's address space at its current size plus some room, so that a decoder that
// allocates what a header declares fails at once instead of taking the machine's memory.
class AddressSpaceCap {
 public:
  // The first field of /proc/self/statm is the process's total size in pages; that times the page
  // size, plus room, becomes the soft limit. With 2 GiB of room and a 300 MiB process, the cap is
  // about 2.3 GiB. If the file can't be read, pages stays 0 and the cap is room alone.
  explicit AddressSpaceCap(uint64_t room) {
    getrlimit(RLIMIT_AS, &saved_);
    uint64_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // Only rlim_cur changes and rlim_max stays as saved, so the destructor can raise the soft
    // limit back.
    rlimit cap = saved_;
    cap.rlim_cur = pages * uint64_t(sysconf(_SC_PAGESIZE)) + room;
    setrlimit(RLIMIT_AS, &cap);
  }
  // Restores the saved limits when the owner's scope ends, so later tests run uncapped.
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(HostileInputs, PicturesDeclaringMoreThanTheyHold) {
  // Declares 2^31-1 pixels each way; the expected answers require the decoder to refuse before
  // allocating anything near that.
  auto huge_png = [] { return hostile::png_declaring(2147483647, 2147483647); };
  // 2000 scans, twenty times the 100-scan limit the answers name.
  auto scans = [] { return hostile::jpeg_progressive_scans(quadrants(256, 256), 2000); };
  // 12000 x 12000 RGB is 412 MiB of pixels, but the progressive decoder also keeps every
  // coefficient of the picture: together past the 512 MiB.
  auto coefficients = [] {
    return hostile::jpeg_declaring(hostile::jpeg_progressive_scans(quadrants(64, 64), 1), 12000,
                                   12000);
  };
  const std::string too_large = "2147483647 x 2147483647 pixels need more than the 512 MiB";
  const std::string too_many = "the JPEG has more than 100 scans";
  // Leaves 2 GiB above the current size. The cap lasts to the end of the test, covering every case
  // and the closing check on the ordinary PDF.
  AddressSpaceCap cap(2ull << 30);
  run({
      {"PNG of 2^31-1 squared, as a media file",
       "huge.png",
       huge_png,
       "render_doc_image",
       {{"image_ref", "self"}},
       "Image decode failed: " + too_large},
      {"PNG of 2^31-1 squared, staged",
       "huge.png",
       huge_png,
       "photo_stage_one",
       {},
       "Could not read the photo: " + too_large},
      {"PNG of 2^31-1 squared, assembled",
       "huge.png",
       huge_png,
       "photo_assemble",
       {},
       "Bad staged page: " + too_large},
      {"JPEG of 2000 scans, as a media file",
       "scans.jpg",
       scans,
       "render_doc_image",
       {{"image_ref", "self"}},
       "Image decode failed: " + too_many},
      {"JPEG of 2000 scans, staged",
       "scans.jpg",
       scans,
       "photo_stage_one",
       {},
       "Could not read the photo: " + too_many},
      {"progressive JPEG past the memory cap",
       "coefficients.jpg",
       coefficients,
       "render_doc_image",
       {{"image_ref", "self"}},
       "Image decode failed: 12000 x 12000 pixels need more than the 512 MiB"},
  });
}

TEST_F(HostileInputs, PdfsThatCostTheEngineWithoutBound) {
  // Small limits keep the table quick; the bench measures the real ones.
  documents::EngineLimits limits;
  // One CPU second makes the costly files hit their limit fast; 60 wall seconds leaves the CPU
  // limit to decide which answer comes back.
  limits.cpu_seconds = 1;
  limits.wall_seconds = 60;
  documents::set_engine_limits_for_testing(limits);
  const std::string over_time = "the PDF engine worked more than 1 seconds on this file";
  const std::string crashed = "the PDF engine crashed on this file (Segmentation fault)";
  // Plain function pointers, wrapped by HostileCase's std::function, so each PDF is made only when
  // its case runs.
  auto saves = hostile::pdf_many_saves, forms = hostile::pdf_deep_forms,
       tiles = hostile::pdf_tiny_tiles, function = hostile::pdf_deep_function;
  json page1 = {{"page", 1}};
  // Reading text draws nothing: tiles and saves then cost little, and a page whose text the
  // engine could not give is read as empty.
  std::vector<HostileCase> cases = {
      {"2,000,000 saves, rendered", "saves.pdf", saves, "pdf_render_page", page1,
       "Render failed: the PDF engine ran out of memory"},
      {"2,000,000 saves, read", "saves.pdf", saves, "doc_read_units", {}, "ok"},
      {"forms 40 deep, rendered", "forms.pdf", forms, "pdf_render_page", page1,
       "Render failed: " + over_time},
      {"forms 40 deep, as a page image",
       "forms.pdf",
       forms,
       "render_doc_image",
       {{"image_ref", "page:1"}},
       "Render failed: " + over_time},
      {"forms 40 deep, read",
       "forms.pdf",
       forms,
       "doc_read_units",
       {},
       "Page 1 unavailable: " + over_time},
      {"0.0001-point tiles, rendered", "tiles.pdf", tiles, "pdf_render_page", page1,
       "Render failed: " + over_time},
      {"0.0001-point tiles, read", "tiles.pdf", tiles, "doc_read_units", {}, "ok"},
      {"function 100,000 braces deep, rendered", "function.pdf", function, "pdf_render_page", page1,
       "Render failed: " + crashed},
      {"function 100,000 braces deep, read",
       "function.pdf",
       function,
       "doc_read_units",
       {},
       "Page 1 unavailable: " + crashed},
  };
  run(cases);
  // Puts back a default EngineLimits so later tests don't run under the one-second limit set
  // above.
  documents::set_engine_limits_for_testing({});
}

}  // namespace
}  // namespace orvu::test
