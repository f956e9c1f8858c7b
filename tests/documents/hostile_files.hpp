// Small hostile documents, built when asked: PDFs that cost the engine unbounded memory, time or
// stack, and pictures whose headers declare more than they hold. Shared by the hostile-input
// test and its bench, so that both measure the same files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "documents/image.hpp"

namespace orvu::test::hostile {

inline std::string deflate(const std::string& data) {
  uLongf len = compressBound(uLong(data.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
            uLong(data.size()), 9);
  out.resize(len);
  return out;
}

// Objects numbered from 1 in the order given; object 1 is the catalog, 2 the page tree and 3
// the one page.
inline std::string pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

inline std::string stream(const std::string& dict, const std::string& data, bool flate = false) {
  std::string body = flate ? deflate(data) : data;
  return fmt::format("<< /Length {}{}{} >>\nstream\n", body.size(),
                     flate ? " /Filter /FlateDecode" : "", dict) +
         body + "\nendstream";
}

inline std::string one_page(const std::string& resources, const std::string& content_object,
                            std::vector<std::string> extra = {}) {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << " +
          resources + " >> >>",
      content_object};
  for (auto& e : extra) objs.push_back(std::move(e));
  return pdf_of(objs);
}

// Two million saves of the graphics state, each kept until the end of the page.
inline std::string pdf_many_saves() {
  std::string content;
  content.reserve(4'000'000);
  for (int i = 0; i < 2'000'000; ++i) content += "q\n";
  return one_page("", stream("", content, true));
}

// Forms 40 deep, each drawing the next one twice: 2^40 draws of the innermost.
inline std::string pdf_deep_forms() {
  constexpr int DEPTH = 40;
  std::vector<std::string> extra;
  for (int i = 0; i < DEPTH; ++i) {
    int self = 5 + i;
    std::string body = i + 1 < DEPTH ? "/X Do /X Do" : "0 0 1 1 re f";
    std::string res =
        i + 1 < DEPTH ? fmt::format(" /Resources << /XObject << /X {} 0 R >> >>", self + 1) : "";
    extra.push_back(stream(" /Type /XObject /Subtype /Form /BBox [0 0 612 792]" + res, body));
  }
  return one_page("/XObject << /X 5 0 R >>", stream("", "/X Do"), extra);
}

// A tiling pattern with a cell of a ten-thousandth of a point, filling the whole page.
inline std::string pdf_tiny_tiles() {
  std::string cell = stream(
      " /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 0.0001 0.0001] "
      "/XStep 0.0001 /YStep 0.0001 /Resources << >>",
      "0 0 0.0001 0.0001 re f");
  return one_page("/Pattern << /P 5 0 R >>", stream("", "/Pattern cs /P scn 0 0 612 792 re f"),
                  {cell});
}

// A PostScript calculator function nested 100,000 braces deep, used by a shading.
inline std::string pdf_deep_function() {
  constexpr int DEPTH = 100'000;
  std::string code;
  code.reserve(DEPTH * 2 + 16);
  for (int i = 0; i < DEPTH; ++i) code += '{';
  code += " 0 ";
  for (int i = 0; i < DEPTH; ++i) code += '}';
  std::string fn = stream(" /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1]", code, true);
  std::string shading =
      "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 0] /Function 6 0 R >>";
  return one_page("/Shading << /S 5 0 R >>", stream("", "/S sh"), {shading, fn});
}

inline std::string be32(uint32_t v) {
  std::string s;
  for (int k = 3; k >= 0; --k) s += char((v >> (8 * k)) & 0xFF);
  return s;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

// A PNG whose header declares w x h RGB pixels, followed by a little pixel data.
inline std::string png_declaring(uint32_t w, uint32_t h) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out += png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5));
  out += png_chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
  return out + png_chunk("IEND", "");
}

// The JPEG with its frame header (baseline or progressive) rewritten to declare w x h.
inline std::string jpeg_declaring(std::string j, uint16_t w, uint16_t h) {
  size_t sof = j.find("\xFF\xC0");
  if (sof == std::string::npos) sof = j.find("\xFF\xC2");
  j[sof + 5] = char(h >> 8);
  j[sof + 6] = char(h & 0xFF);
  j[sof + 7] = char(w >> 8);
  j[sof + 8] = char(w & 0xFF);
  return j;
}

// A progressive JPEG: the marker segments of a baseline file with its frame marked progressive
// and its one scan turned into a first DC scan, then that scan `scans` times over (libjpeg takes
// repeats with a warning). Each scan is a pass over the whole picture.
inline std::string jpeg_progressive_scans(const documents::Image& img, int scans) {
  std::string j = documents::encode_jpeg(img, 80);
  size_t sof = j.find("\xFF\xC0");
  j[sof + 1] = char(0xC2);
  size_t sos = j.find("\xFF\xDA");
  size_t sos_len = (size_t(uint8_t(j[sos + 2])) << 8) | uint8_t(j[sos + 3]);
  // Ss, Se, Ah/Al at the end of the scan header: DC only, first pass.
  size_t tail = sos + 2 + sos_len - 3;
  j[tail] = 0;
  j[tail + 1] = 0;
  j[tail + 2] = 0;
  size_t eoi = j.rfind("\xFF\xD9");
  std::string head = j.substr(0, sos), scan = j.substr(sos, eoi - sos);
  std::string out = head;
  out.reserve(head.size() + scan.size() * size_t(scans) + 2);
  for (int i = 0; i < scans; ++i) out += scan;
  return out + "\xFF\xD9";
}

}  // namespace orvu::test::hostile
