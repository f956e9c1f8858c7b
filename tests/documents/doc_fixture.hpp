// Small documents made by the tests: PDFs written by hand, Office packages through libzip,
// JPEGs with EXIF blocks, and a temporary app data folder to put them in.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/engine.hpp"
#include "documents/image.hpp"
#include "support/app_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Objects numbered from 1 in the order added; the first object is the catalog.
class PdfBuilder {
 public:
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  void set(int n, std::string body) { objects_[size_t(n - 1)] = std::move(body); }
  static std::string stream(const std::string& dict_extra, const std::string& data) {
    return fmt::format("<< /Length {}{} >>\nstream\n", data.size(), dict_extra) + data +
           "\nendstream";
  }
  std::string build() const {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
    }
    size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    for (size_t o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects_.size() + 1, xref);
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

struct PdfPageSpec {
  std::string content;   // the page's content stream
  std::string xobjects;  // entries of /XObject, e.g. "/Im0 5 0 R"
  double width = 612, height = 792;
};

// Pages drawn with Helvetica as /F1; extra objects go in before the pages through `prepare`.
inline std::string make_pdf(const std::vector<PdfPageSpec>& pages,
                            const std::function<void(PdfBuilder&)>& prepare = {}) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("");
  int font =
      b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  if (prepare) prepare(b);
  std::string kids;
  for (const auto& p : pages) {
    int content = b.add(PdfBuilder::stream("", p.content));
    int page = b.add(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R /Resources << /Font "
        "<< /F1 {} 0 R >> /XObject << {} >> >> >>",
        p.width, p.height, content, font, p.xobjects));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  return b.build();
}

inline std::string text_content(const std::string& text, int size = 10) {
  return fmt::format("BT /F1 {} Tf 72 700 Td ({}) Tj ET", size, text);
}

inline std::string text_pdf(const std::vector<std::string>& texts) {
  std::vector<PdfPageSpec> pages;
  for (const auto& t : texts) pages.push_back({text_content(t), ""});
  return make_pdf(pages);
}

inline const std::string LONG_TEXT =
    "This line of text is long enough to stand for its page on its own, well past sixty-four "
    "bytes.";

inline void write_zip(const fs::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    void* copy = std::malloc(data.size() + 1);
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// An RGB picture of four coloured quadrants: top-left red, top-right green, bottom-left blue,
// bottom-right white.
inline documents::Image quadrants(uint32_t w, uint32_t h) {
  documents::Image img{w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.px.data() + (size_t(y) * w + x) * 3;
      bool right = x >= w / 2, bottom = y >= h / 2;
      uint8_t c[3] = {0, 0, 0};
      if (!right && !bottom) c[0] = 255;
      if (right && !bottom) c[1] = 255;
      if (!right && bottom) c[2] = 255;
      if (right && bottom) c[0] = c[1] = c[2] = 255;
      std::memcpy(p, c, 3);
    }
  return img;
}

// 'R', 'G', 'B', 'W' or '?' for the pixel at (x, y).
inline char colour_at(const documents::Image& img, uint32_t x, uint32_t y) {
  auto rgb = documents::to_rgb(img);
  const uint8_t* p = rgb.px.data() + (size_t(y) * rgb.width + x) * 3;
  auto hi = [](uint8_t v) { return v > 200; };
  auto lo = [](uint8_t v) { return v < 60; };
  if (hi(p[0]) && lo(p[1]) && lo(p[2])) return 'R';
  if (lo(p[0]) && hi(p[1]) && lo(p[2])) return 'G';
  if (lo(p[0]) && lo(p[1]) && hi(p[2])) return 'B';
  if (hi(p[0]) && hi(p[1]) && hi(p[2])) return 'W';
  return '?';
}

// The colours at the centres of the four quadrants: TL, TR, BL, BR.
inline std::string quadrant_colours(const documents::Image& img) {
  uint32_t w = img.width, h = img.height;
  return {colour_at(img, w / 4, h / 4), colour_at(img, 3 * w / 4, h / 4),
          colour_at(img, w / 4, 3 * h / 4), colour_at(img, 3 * w / 4, 3 * h / 4)};
}

// A JPEG with an APP1 EXIF block holding Orientation and, when given, DateTimeOriginal.
inline std::string jpeg_with_exif(const documents::Image& img, int orientation,
                                  const std::string& taken = "") {
  std::string jpeg = documents::encode_jpeg(img, 90);
  auto be16 = [](std::string& s, unsigned v) {
    s += char(v >> 8);
    s += char(v & 0xFF);
  };
  auto be32 = [](std::string& s, unsigned v) {
    for (int k = 3; k >= 0; --k) s += char((v >> (8 * k)) & 0xFF);
  };
  std::string t = "MM";
  be16(t, 42);
  be32(t, 8);
  be16(t, 2);  // IFD0: Orientation, Exif pointer
  be16(t, 0x0112);
  be16(t, 3);
  be32(t, 1);
  be16(t, unsigned(orientation));
  be16(t, 0);
  be16(t, 0x8769);
  be16(t, 4);
  be32(t, 1);
  be32(t, 38);
  be32(t, 0);
  be16(t, taken.empty() ? 0 : 1);  // Exif IFD at 38
  if (!taken.empty()) {
    be16(t, 0x9003);
    be16(t, 2);
    be32(t, unsigned(taken.size() + 1));
    be32(t, 56);
  }
  be32(t, 0);
  if (!taken.empty()) {
    t.resize(56, '\0');
    t += taken;
    t += '\0';
  }
  std::string app1 = "\xFF\xE1";
  be16(app1, unsigned(t.size() + 8));
  app1 += std::string("Exif\0\0", 6) + t;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

inline documents::Image decode_file(const fs::path& p) {
  std::string bytes = read_file(p);
  return documents::decode_image(bytes, documents::sniff_image(bytes));
}

inline std::string engine_dir() {
  return ORVU_PDF_ENGINE_TEST_DIR;
}

// A fresh app data folder (no database: these commands never touch it) with the engine found in
// the build's output folder, as for a program started from there.
class DocTest : public ::testing::Test {
 protected:
  TempAppData data_{Database::NotPrepared};
  fs::path app() const { return data_.app_dir(); }
  fs::path outside() const { return data_.root() / "outside"; }
  void SetUp() override {
    fs::create_directories(app());
    documents::set_engine_folders_for_testing({engine_dir()});
  }
  void TearDown() override { documents::set_engine_folders_for_testing({engine_dir()}); }
  void no_engine() { documents::set_engine_folders_for_testing({}); }
  fs::path put(const std::string& rel, const std::string& bytes) {
    fs::path p = app() / rel;
    write_file(p, bytes);
    return p;
  }
  static json args(json a) { return json{{"args", std::move(a)}}; }
  json ok(const std::string& cmd, json a) { return call_ok(cmd, args(std::move(a))); }
  std::string err(const std::string& cmd, json a) { return call_error(cmd, args(std::move(a))); }
};

}  // namespace orvu::test
