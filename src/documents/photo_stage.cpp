// Staging one photo: EXIF orientation and capture time, decoding, turning upright, fitting the
// page image and the thumbnail, and writing both as JPEG.
#include <libexif/exif-data.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <libheif/heif.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "documents/files.hpp"
#include "documents/photos.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

// Longest side, in pixels, of the staged page image and of the thumbnail.
constexpr uint32_t PAGE_LIMIT = 2200;
constexpr uint32_t THUMB_LIMIT = 320;
// Only the first 64 MiB of a file are searched for EXIF.
constexpr size_t MAX_EXIF_SOURCE = 64u << 20;

// Big- and little-endian 32-bit reads; each caller keeps i + 4 within b.
uint32_t be32(const std::string& b, size_t i) {
  return (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) |
         (uint32_t(uint8_t(b[i + 2])) << 8) | uint8_t(b[i + 3]);
}
uint32_t le32(const std::string& b, size_t i) {
  return uint32_t(uint8_t(b[i])) | (uint32_t(uint8_t(b[i + 1])) << 8) |
         (uint32_t(uint8_t(b[i + 2])) << 16) | (uint32_t(uint8_t(b[i + 3])) << 24);
}

// Built with an explicit length so that both NUL bytes are kept in the six-byte prefix libexif
// reads before TIFF data.
const std::string EXIF_HEADER("Exif\0\0", 6);

// Adds the prefix unless the block already starts with it.
std::string with_header(std::string tiff) {
  if (tiff.rfind(EXIF_HEADER, 0) == 0) return tiff;
  return EXIF_HEADER + tiff;
}

// The EXIF block of the photo by its container; empty when there is none.
std::string exif_block(const fs::path& src) {
  std::string b;
  try {
    b = read_file(src);
  } catch (const AppError&) {
    return "";
  }
  if (b.size() > MAX_EXIF_SOURCE) b.resize(MAX_EXIF_SOURCE);
  // A bare TIFF file, little- or big-endian: the whole file is the EXIF data.
  if (b.size() >= 4 && (b.compare(0, 4, "II*\0", 4) == 0 || b.compare(0, 4, "MM\0*", 4) == 0))
    return with_header(b);
  if (b.size() >= 2 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8)
    return b;  // libexif reads JPEG
  // PNG chunks are a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, hence 12
  // bytes besides the data.
  if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0) {
    for (size_t i = 8; i + 12 <= b.size();) {
      uint32_t len = be32(b, i);
      // Written as len > size - i - 12 so a huge length cannot overflow i + 12 + len; a chunk that
      // runs past the end stops the search.
      if (len > b.size() - i - 12) break;
      if (b.compare(i + 4, 4, "eXIf") == 0) return with_header(b.substr(i + 8, len));
      i += 12 + len;
    }
    return "";
  }
  // RIFF chunks are a 4-byte id, a little-endian length and data padded to even length; a 5-byte
  // chunk advances 8 + 5 + 1 = 14.
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) {
    for (size_t i = 12; i + 8 <= b.size();) {
      uint32_t len = le32(b, i + 4);
      if (len > b.size() - i - 8) break;
      if (b.compare(i, 4, "EXIF") == 0) return with_header(b.substr(i + 8, len));
      i += 8 + len + (len & 1);
    }
    return "";
  }
  if (b.size() >= 12 && b.compare(4, 4, "ftyp") == 0) {
    uint32_t box = be32(b, 0);
    // Brands follow the 8-byte box header; a box size below 8 gives none, and at most 4096 bytes
    // are searched.
    std::string brands = b.substr(8, std::min<size_t>(box < 8 ? 0 : box - 8, 4096));
    if (brands.find("mif1") == std::string::npos && brands.find("msf1") == std::string::npos)
      return "";
    heif_context* ctx = heif_context_alloc();
    std::string out;
    heif_image_handle* h = nullptr;
    // Reads straight from b without copying, so b must outlive ctx; ctx is freed before this
    // function returns.
    if (heif_context_read_from_memory_without_copy(ctx, b.data(), b.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &h).code == heif_error_Ok) {
      heif_item_id id;
      // Only the first Exif block of the primary image is taken.
      if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) == 1) {
        size_t size = heif_image_handle_get_metadata_size(h, id);
        std::string data(size, '\0');
        if (size > 4 && heif_image_handle_get_metadata(h, id, data.data()).code == heif_error_Ok) {
          // The block starts with the offset of the TIFF header behind these four bytes.
          uint32_t off = be32(data, 0);
          // An offset of 6 puts the TIFF header at byte 10; an offset past the end of the block
          // gives no EXIF.
          if (off <= size - 4) out = with_header(data.substr(4 + off));
        }
      }
      heif_image_handle_release(h);
    }
    heif_context_free(ctx);
    return out;
  }
  return "";
}

}  // namespace

// Canonicalizes the application folder, creating it first, then walks up from the given path to
// its nearest existing ancestor and checks that ancestor with links resolved; the text path is
// returned, not the canonical one.
fs::path resolve_staging_path(std::string_view text) {
  fs::path app = core::app_data_dir();
  std::error_code ec;
  fs::create_directories(app, ec);
  fs::path canonical_app = fs::canonical(app, ec);
  if (ec) throw AppError::io(ec);
  fs::path p{std::string(text)};
  for (const auto& c : p)
    if (c == "..") throw AppError::other(std::string(PARENT_TRAVERSAL));
  // NUL cannot be part of a path; such a text names nothing that could exist.
  if (text.find('\0') != std::string_view::npos) throw AppError::other(std::string(INVALID_PATH));
  fs::path probe = p;
  for (;;) {
    fs::path c = fs::canonical(probe, ec);
    if (!ec) {
      if (!core::is_within(c, canonical_app)) throw AppError::other(std::string(ACCESS_DENIED));
      return p;
    }
    // Stops once the probe cannot shrink: relative "a/b/c" with nothing existing probes a/b/c, a/b
    // and a, then meets an empty parent and is refused.
    if (!probe.has_relative_path() && !probe.has_root_path()) break;
    fs::path parent = probe.parent_path();
    if (parent == probe || parent.empty()) break;
    probe = parent;
  }
  throw AppError::other(std::string(INVALID_PATH));
}

PhotoExif read_photo_exif(const fs::path& src) {
  PhotoExif out;
  std::string block = exif_block(src);
  if (block.empty()) return out;
  // A block libexif cannot parse gives null and leaves the defaults of orientation 1 and no time.
  ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(block.data()),
                                         static_cast<unsigned int>(block.size()));
  if (ed == nullptr) return out;
  ExifByteOrder order = exif_data_get_byte_order(ed);
  // The tag may be stored as SHORT, LONG or BYTE; any value outside 1 to 8 leaves orientation 1.
  if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)) {
    long v = -1;
    if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) v = exif_get_short(e->data, order);
    if (e->format == EXIF_FORMAT_LONG && e->size >= 4) v = exif_get_long(e->data, order);
    if (e->format == EXIF_FORMAT_BYTE && e->size >= 1) v = e->data[0];
    if (v >= 1 && v <= 8) out.orientation = static_cast<int>(v);
  }
  if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL)) {
    char buf[256] = {0};
    exif_entry_get_value(e, buf, sizeof buf);
    std::string t(core::trim_unicode_space(buf));
    // "YYYY:MM:DD HH:MM:SS" becomes "YYYY-MM-DDTHH:MM:SS": every space becomes T, and only colons
    // within the first ten characters, the date part, become dashes; anything past 19 characters
    // is dropped.
    for (auto& c : t)
      if (c == ' ') c = 'T';
    for (size_t i = 0; i < t.size() && i < 10; ++i)
      if (t[i] == ':') t[i] = '-';
    // A cut inside a multi-byte character would not be text; such a time is none.
    if (t.size() >= 19 && core::is_valid_utf8(t.substr(0, 19))) out.taken_at = t.substr(0, 19);
  }
  // Reached on every path once ed exists, since nothing after its creation returns early.
  exif_data_unref(ed);
  return out;
}

// EXIF orientation: 2 mirrors, 3 turns half round, 4 flips vertically, 6 and 8 are the two quarter
// turns, 5 and 7 a quarter turn then a mirror; 1 or any other value leaves the image as it is.
Image apply_orientation(const Image& img, int o) {
  switch (o) {
    case 2:
      return flip_horizontal(img);
    case 3:
      return rotate180(img);
    case 4:
      return flip_vertical(img);
    case 5:
      return flip_horizontal(rotate90(img));
    case 6:
      return rotate90(img);
    case 7:
      return flip_horizontal(rotate270(img));
    case 8:
      return rotate270(img);
    default:
      return img;
  }
}

namespace {

// Rounds a scaled side to whole pixels: zero, negative or NaN give 0, and anything at or above the
// uint32 range gives UINT32_MAX.
uint32_t round_box(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(std::lround(static_cast<double>(v)));
}

}  // namespace

// Shrinks the image so its longer side equals limit, keeping the aspect ratio, and never enlarges:
// 4000x3000 at 2200 gives factor 0.55, so 2200x1650.
Image fit_within(const Image& img, uint32_t limit) {
  uint32_t w = img.width, h = img.height, m = std::max(w, h);
  if (m <= limit) return img;
  float factor = static_cast<float>(limit) / static_cast<float>(m);
  uint32_t bw = round_box(static_cast<float>(w) * factor);
  uint32_t bh = round_box(static_cast<float>(h) * factor);
  if (bw == w && bh == h) return img;
  // Both sides take the smaller of the two rounded scales, so they share one ratio; side keeps
  // each at least 1 pixel.
  double ratio = std::min(double(bw) / w, double(bh) / h);
  auto side = [](double v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(v)));
  };
  return resize(img, side(w * ratio), side(h * ratio), Filter::CatmullRom);
}

Image decode_heic(const fs::path& path) {
  heif_context* ctx = heif_context_alloc();
  // Frees the image, the handle and the context in that order on every exit, throws included.
  struct Release {
    heif_context* ctx;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ~Release() {
      if (image) heif_image_release(image);
      if (handle) heif_image_handle_release(handle);
      heif_context_free(ctx);
    }
  } r{ctx};
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code != heif_error_Ok)
    throw AppError::other(std::string(HEIC_CODEC_MISSING));
  heif_error err = heif_context_get_primary_image_handle(ctx, &r.handle);
  if (err.code != heif_error_Ok) throw AppError::other(fmt::format(HEIC_FRAME_FAILED, err.message));
  // Checked before the decoder allocates anything.
  uint64_t w = uint64_t(std::max(0, heif_image_handle_get_width(r.handle)));
  uint64_t h = uint64_t(std::max(0, heif_image_handle_get_height(r.handle)));
  if (w == 0 || h == 0 || w * 3 * h > MAX_PIXEL_BYTES)
    throw AppError::other(fmt::format(HEIC_SIZE_FAILED, fmt::format(IMAGE_TOO_LARGE, w, h)));
  heif_decoding_options* opts = heif_decoding_options_alloc();
  // The photo's EXIF orientation turns it upright afterwards, as for every other format.
  opts->ignore_transformations = 1;
  err =
      heif_decode_image(r.handle, &r.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, opts);
  heif_decoding_options_free(opts);
  if (err.code != heif_error_Ok)
    throw AppError::other(fmt::format(HEIC_CONVERT_FAILED, err.message));
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(r.image, heif_channel_interleaved, &stride);
  int iw = heif_image_get_width(r.image, heif_channel_interleaved);
  int ih = heif_image_get_height(r.image, heif_channel_interleaved);
  if (data == nullptr) throw AppError::other(fmt::format(HEIC_PIXEL_FAILED, "no pixel plane"));
  // The decoded plane is checked again, because its size can differ from the handle's; stride may
  // exceed iw * 3 when rows are padded.
  if (iw <= 0 || ih <= 0 || stride < iw * 3 || uint64_t(iw) * 3 * uint64_t(ih) > MAX_PIXEL_BYTES)
    throw AppError::other(std::string(HEIC_INVALID_BUFFER));
  Image out{uint32_t(iw), uint32_t(ih), 3, std::vector<uint8_t>(size_t(iw) * 3 * size_t(ih))};
  // Copied row by row to drop the stride padding, leaving tightly packed rows of iw * 3 bytes.
  for (int y = 0; y < ih; ++y)
    std::memcpy(out.px.data() + size_t(y) * iw * 3, data + size_t(y) * size_t(stride),
                size_t(iw) * 3);
  return out;
}

namespace {

// Picks the decoder by extension: HEIC and HEIF go to decode_heic, the rest to decode_image; read
// and decode failures come back as PHOTO_UNREADABLE with their detail.
Image read_photo(const fs::path& src) {
  std::string ext = core::ascii_lower(src.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "heic" || ext == "heif") return decode_heic(src);
  ImageFormat format = ext == "jpg" || ext == "jpeg" || ext == "jfif" ? ImageFormat::Jpeg
                       : ext == "png" || ext == "apng"                ? ImageFormat::Png
                       : ext == "webp"                                ? ImageFormat::Webp
                                                                      : ImageFormat::Unknown;
  if (format == ImageFormat::Unknown)
    throw AppError::other(fmt::format(PHOTO_UNREADABLE, fmt::format(UNSUPPORTED_PHOTO, ext)));
  std::string bytes;
  try {
    bytes = read_file(src);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(PHOTO_UNREADABLE, e.detail()));
  }
  try {
    return decode_image(bytes, format);
  } catch (const ImageError& e) {
    throw AppError::other(fmt::format(PHOTO_UNREADABLE, e.text));
  }
}

void write_jpeg(const fs::path& path, const Image& img, int quality) {
  std::string jpeg;
  try {
    jpeg = encode_jpeg(img, quality);
  } catch (const ImageError& e) {
    throw AppError::other(fmt::format(JPEG_ENCODE_FAILED, e.text));
  }
  core::replace_file(path, jpeg);
}

}  // namespace

// The orientation is applied before fitting, so the limits apply to the upright sides, and the
// thumbnail is fitted from the page image rather than the source.
PhotoStageResult stage_photo(const fs::path& dir, const fs::path& src, const std::string& stem) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io(ec);
  PhotoExif exif = read_photo_exif(src);
  Image upright = apply_orientation(read_photo(src), exif.orientation);
  Image page = fit_within(upright, PAGE_LIMIT);
  // Frees the full-size pixels before the thumbnail is made.
  upright = Image{};
  Image thumb = fit_within(page, THUMB_LIMIT);
  fs::path page_path = dir / (stem + ".jpg");
  fs::path thumb_path = dir / (stem + ".thumb.jpg");
  // Page at quality 80, thumbnail at 70; the page is written first, so a failure on the thumbnail
  // leaves the page file in place.
  write_jpeg(page_path, page, 80);
  write_jpeg(thumb_path, thumb, 70);
  return {path_text(page_path), path_text(thumb_path), exif.taken_at, page.width, page.height};
}

}  // namespace orvu::documents
