// The photo PDF: version 1.4, one DCT image per page, each page the size of its picture at
// 200 pixels per inch, objects in number order and a classic cross-reference table.
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "documents/files.hpp"
#include "documents/photos.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

// One page ready to embed: JPEG bytes and their pixel size, which sets both the image dictionary
// and the page size.
struct PreparedPage {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Extension in lower case without its dot, or empty when there is none; "IMG.JPG" gives "jpg".
std::string lower_ext(const fs::path& p) {
  const std::string e = core::ascii_lower(p.extension().string());
  return e.empty() ? e : e.substr(1);
}

// The format comes from the file name alone; the bytes are not inspected here.
ImageFormat format_by_name(const fs::path& p) {
  std::string e = lower_ext(p);
  if (e == "jpg" || e == "jpeg" || e == "jfif") return ImageFormat::Jpeg;
  if (e == "png" || e == "apng") return ImageFormat::Png;
  if (e == "webp") return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

PreparedPage reencode(const Image& img) {
  try {
    return {encode_jpeg(img, 80), img.width, img.height};
  } catch (const ImageError& e) {
    throw AppError::other(fmt::format(JPEG_ENCODE_FAILED, e.text));
  }
}

PreparedPage prepare(const PhotoPage& page) {
  std::string bytes = read_file(page.path);
  ImageFormat format = format_by_name(page.path);
  auto bad = [](const std::string& why) {
    return AppError::other(fmt::format(BAD_STAGED_PAGE, why));
  };
  if (format == ImageFormat::Unknown)
    throw bad(fmt::format(UNSUPPORTED_PHOTO, lower_ext(page.path)));
  if (page.rotation == 0 && format == ImageFormat::Jpeg) {
    // Embedded as it is only where a PDF reader will take it as DeviceRGB DCT data.
    try {
      // Anything else, including a rotated page or a JPEG whose component count is not 3, falls
      // through to decode, turn, convert to RGB and re-encode at quality 80.
      if (jpeg_components(bytes) == 3) {
        PreparedPage out;
        read_image_size(bytes, format, out.width, out.height);
        out.jpeg = std::move(bytes);
        return out;
      }
    } catch (const ImageError& e) {
      throw bad(e.text);
    }
  }
  Image img;
  try {
    img = decode_image(bytes, format);
  } catch (const ImageError& e) {
    throw bad(e.text);
  }
  // Only these three exact values turn the image; any other rotation leaves it as decoded.
  if (page.rotation == 90) img = rotate90(img);
  if (page.rotation == 180) img = rotate180(img);
  if (page.rotation == 270) img = rotate270(img);
  return reencode(to_rgb(img));
}

// Pixels to PDF points at 200 pixels per inch: 72 / 200 = 0.36, so a 2200 px side gives "792.00".
std::string points(uint32_t px) {
  float v = static_cast<float>(px) * 0.36f;
  return fmt::format("{:.2f}", v);
}

// Records where the object starts before writing it, so offsets[i] belongs to the i-th object
// written; the cross-reference table needs objects written in number order 1, 2, 3 and on.
void write_pdf_object(std::string& out, std::vector<size_t>& offsets, size_t number,
                      std::string_view body) {
  offsets.push_back(out.size());
  out += fmt::format("{} 0 obj\n", number);
  out += body;
  out += "\nendobj\n";
}

}  // namespace

PhotoAssembleResult write_photo_pdf(const std::vector<PhotoPage>& pages, const fs::path& output) {
  std::vector<PreparedPage> prepared;
  prepared.reserve(pages.size());
  // Every page is prepared before any output is built, so one bad page throws before the file is
  // touched.
  for (const auto& p : pages) prepared.push_back(prepare(p));

  std::error_code ec;
  // The error code is not checked; creating the folder is a best effort before the write.
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);

  const size_t n = prepared.size();
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  write_pdf_object(pdf, offsets, 1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page k uses objects 3k (page), 3k+1 (content) and 3k+2 (image); two pages give Kids "3 0 R 6 0
  // R".
  for (size_t k = 1; k <= n; ++k) kids += fmt::format("{}{} 0 R", k > 1 ? " " : "", 3 * k);
  write_pdf_object(pdf, offsets, 2,
                   fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (size_t k = 1; k <= n; ++k) {
    const PreparedPage& pg = prepared[k - 1];
    std::string w = points(pg.width), h = points(pg.height);
    write_pdf_object(pdf, offsets, 3 * k,
                     fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} "
                                 "0 R /Resources << /XObject << /Im0 {} 0 R >> >> >>",
                                 w, h, 3 * k + 1, 3 * k + 2));
    // Scales the unit image square to fill the whole MediaBox.
    std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", w, h);
    write_pdf_object(
        pdf, offsets, 3 * k + 1,
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    std::string image = fmt::format(
        "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
        pg.width, pg.height, pg.jpeg.size());
    image += pg.jpeg;
    image += "\nendstream";
    write_pdf_object(pdf, offsets, 3 * k + 2, image);
  }
  size_t xref = pdf.size();
  // Entries 0 to 3n+2: the free entry 0, the catalog, the page tree and three per page; one page
  // gives 0 6.
  pdf += fmt::format("xref\n0 {}\n", 3 * n + 3);
  pdf += "0000000000 65535 f \n";
  // Each entry is exactly 20 bytes: a ten-digit offset, generation 00000, type n and the
  // space-newline ending.
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf +=
      fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", 3 * n + 3, xref);
  core::replace_file(output, pdf);
  return {n, pdf.size()};
}

}  // namespace orvu::documents
