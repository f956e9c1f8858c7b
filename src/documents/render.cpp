/*
 * Turns a PDF page or an image reference into encoded picture bytes with their media type and
 * size. Page renders bind an engine session on each call and render one page at the requested
 * width. Media come from the file itself or from a ZIP package; they are sniffed, decoded, shrunk
 * to fit a maximum width and re-encoded, and PNG is kept unless it is too large or the source was
 * JPEG.
 */
#include "documents/render.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/error.hpp"
#include "documents/engine.hpp"
#include "documents/files.hpp"
#include "documents/texts.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

// page is 1-based and must be at least 1, because with page 0 the unsigned page - 1 would wrap to
// UINT32_MAX; each call binds its own engine session and throws the binder's message when none is
// available.
Image render_page_image(const fs::path& path, uint32_t page, uint32_t width) {
  std::string unavailable;
  auto engine = EngineSession::bind(unavailable);
  if (!engine) throw AppError::other(unavailable);
  EngineDoc doc = engine->open(path);
  return doc.render(page - 1, page, width);
}

// Encoder failures surface as AppError carrying the ImageError text.
std::string jpeg_or_fail(const Image& image) {
  try {
    return encode_jpeg(image, 80);
  } catch (const ImageError& e) {
    throw AppError::other(fmt::format(JPEG_ENCODE_FAILED, e.text));
  }
}

// "+2", "002" and "2" are page 2; a sign "-", blanks and other letters are not numbers.
std::optional<uint64_t> parse_page_number(std::string_view s) {
  // At most 19 digits may follow an optional plus, so v stays below 10^19, inside uint64_t's range
  // of about 1.8 x 10^19; "" and "+" alone give no number.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace

EncodedPicture render_pdf_page(const fs::path& path, uint32_t page, uint32_t width) {
  // Page 0 is taken as the first page, so the helper never sees 0.
  if (page == 0) page = 1;
  Image img = render_page_image(path, page, width);
  try {
    return {encode_png(img), "image/png", img.width, img.height};
  } catch (const ImageError& e) {
    throw AppError::other(fmt::format(PNG_ENCODE_FAILED, e.text));
  }
}

EncodedPicture encode_doc_image(const Image& image, bool jpeg) {
  // PNG is returned only when jpeg is false and its bytes are within PNG_ANSWER_LIMIT; otherwise
  // the same image is encoded as JPEG, so a 700,000-byte PNG falls back to JPEG.
  if (!jpeg) {
    std::string png;
    try {
      png = encode_png(image);
    } catch (const ImageError& e) {
      throw AppError::other(fmt::format(PNG_ENCODE_FAILED, e.text));
    }
    if (png.size() <= PNG_ANSWER_LIMIT)
      return {std::move(png), "image/png", image.width, image.height};
  }
  return {jpeg_or_fail(image), "image/jpeg", image.width, image.height};
}

EncodedPicture extract_doc_image(const std::string& ref, const fs::path& path, uint32_t max_width) {
  if (ref.rfind("page:", 0) == 0) {
    auto n = parse_page_number(std::string_view(ref).substr(5));
    // A value that is not a number or is too big for uint32_t is a bad reference, while 0 or
    // anything above 65535 is well formed but refused: "page:x" reports bad, and "page:0" and
    // "page:70000" report out of range.
    if (!n || *n > UINT32_MAX) throw AppError::other(fmt::format(BAD_PAGE_REF, ref));
    if (*n == 0 || *n > 65535) throw AppError::other(fmt::format(PAGE_REF_OUT_OF_RANGE, ref));
    return encode_doc_image(render_page_image(path, static_cast<uint32_t>(*n), max_width), false);
  }
  // Any ".." anywhere in the reference is refused before the file or package is opened.
  if (ref.find("..") != std::string::npos) throw AppError::other(std::string(INVALID_IMAGE_REF));
  std::string bytes;
  if (ref == "self") {
    bytes = read_file(path);
  } else {
    // Opening and closing the file first turns a missing or unreadable path into an I/O error with
    // its errno, instead of an archive-open failure.
    if (FILE* f = std::fopen(path.c_str(), "rb"))
      std::fclose(f);
    else
      throw AppError::io_errno(errno);
    std::unique_ptr<ZipPackage> pkg;
    try {
      pkg = std::make_unique<ZipPackage>(path);
    } catch (const ZipError& e) {
      throw AppError::other(fmt::format(ARCHIVE_OPEN_FAILED, e.text));
    }
    try {
      bytes = pkg->read(ref);
    } catch (const ZipError& e) {
      // A failed read is told apart by whether the package lists the entry: if absent, it is
      // missing media; if present, the read itself failed.
      if (!pkg->contains(ref)) throw AppError::other(fmt::format(MISSING_MEDIA, ref, e.text));
      throw AppError::io(e.text);
    }
  }
  ImageFormat format = sniff_image(bytes);
  if (format == ImageFormat::Unknown) throw AppError::other(std::string(UNSUPPORTED_IMAGE));
  Image img;
  try {
    img = decode_image(bytes, format);
  } catch (const ImageError& e) {
    throw AppError::other(fmt::format(IMAGE_DECODE_FAILED, e.text));
  }
  if (max_width < img.width) {
    // The box is max_width wide and as high as the scaled height, at least 1; the picture is
    // fitted inside it keeping its aspect, so a rounded-up box height narrows a flat picture.
    double box_w = max_width;
    double box_h = std::max(std::round(double(img.height) * max_width / img.width), 1.0);
    // For 1000 x 3 at max_width 400, the box height is round(1.2) = 1 and the ratio is min(0.4,
    // 1/3) = 0.333, giving 333 x 1; a 3000 x 2000 picture at 1050 gets ratio 0.35 and becomes 1050
    // x 700.
    double ratio = std::min(box_w / img.width, box_h / img.height);
    // Each side is rounded and kept at no less than 1 pixel.
    auto side = [&](uint32_t v) {
      return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(double(v) * ratio)));
    };
    img = resize(img, side(img.width), side(img.height), Filter::Triangle);
  }
  // A JPEG source goes back out as JPEG; every other format is tried as PNG first.
  return encode_doc_image(img, format == ImageFormat::Jpeg);
}

}  // namespace orvu::documents
