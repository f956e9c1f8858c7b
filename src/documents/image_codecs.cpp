// PNG, JPEG and WebP through libpng, libjpeg-turbo and libwebp. The C libraries report errors by
// long jumps out of their callbacks; each such frame holds only plain data, and the C++ objects
// that own memory live in the caller's frame.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "documents/image.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace {

// Rejects an empty picture, or one whose w × h × channels bytes pass MAX_PIXEL_BYTES. Each side is
// compared alone first, so with sides of at most 2^29 and the four channels passed here the
// product stays near 2^60 and cannot wrap.
void check_size(uint64_t w, uint64_t h, uint64_t channels) {
  if (w == 0 || h == 0) throw ImageError{"the picture has no pixels"};
  if (w > MAX_PIXEL_BYTES || h > MAX_PIXEL_BYTES || w * h * channels > MAX_PIXEL_BYTES)
    throw ImageError{fmt::format(IMAGE_TOO_LARGE, w, h)};
}

// ---- PNG ----

struct PngRead {
  // The input and a read cursor, shared with png_read_fn through libpng's io pointer; error
  // receives the message that png_error_fn copies before it jumps out.
  std::string_view data;
  size_t pos = 0;
  char error[200] = {0};
};

void png_read_fn(png_structp png, png_bytep out, png_size_t len) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  // Written as a subtraction so that a huge len cannot overflow pos + len; pos never passes the
  // size, so the difference never wraps. png_error does not return.
  if (r->data.size() - r->pos < len) png_error(png, "the PNG data ends early");
  std::memcpy(out, r->data.data() + r->pos, len);
  r->pos += len;
}

void png_error_fn(png_structp png, png_const_charp msg) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", msg);
  // Jumps back to the setjmp in png_decode, which frees the row table and the libpng structs.
  png_longjmp(png, 1);
}
void png_warn_fn(png_structp, png_const_charp) {}

// Reads the header (and with pixels, the picture) of a PNG; false with r.error on failure.
bool png_decode(PngRead& r, Image* out, uint32_t& w, uint32_t& h, bool pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_error_fn, png_warn_fn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // The row table lives on the heap and is reached through a volatile pointer, so the value set
  // after setjmp survives the long jump and no C++ destructor sits in the skipped frames.
  std::vector<png_bytep>* volatile rows = nullptr;
  // Reached again by png_longjmp on any libpng error after this point, including a short read.
  if (setjmp(png_jmpbuf(png))) {
    delete rows;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &r, png_read_fn);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  // Checked before png_read_update_info, which allocates a row of the declared width.
  if (pixels && (w == 0 || h == 0 || uint64_t(w) * h * 4 > MAX_PIXEL_BYTES)) {
    std::snprintf(r.error, sizeof r.error, "%s", fmt::format(IMAGE_TOO_LARGE, w, h).c_str());
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (pixels) {
    // Together these turn every colour type and bit depth into 8-bit RGBA: palettes and low-bit
    // grey are expanded, 16-bit samples are cut to 8, grey becomes RGB, an opaque alpha is added
    // where none exists, and libpng runs the interlace passes itself.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // After the transforms a row must be exactly 4 × w bytes, or the row pointers below would not
    // match the buffer; any other width is refused before anything is read.
    if (png_get_rowbytes(png, info) != size_t(w) * 4) {
      std::snprintf(r.error, sizeof r.error, "%s", fmt::format(IMAGE_TOO_LARGE, w, h).c_str());
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
    out->width = w;
    out->height = h;
    out->channels = 4;
    out->px.resize(size_t(w) * h * 4);
    rows = new std::vector<png_bytep>(h);
    for (uint32_t y = 0; y < h; ++y) (*rows)[y] = out->px.data() + size_t(y) * w * 4;
    // Writes straight into out->px through the row pointers; an error here frees the table in the
    // setjmp branch instead of on the next line.
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    delete rows;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct PngWrite {
  std::string out;
  char error[200] = {0};
};

void png_write_fn(png_structp png, png_bytep data, png_size_t len) {
  static_cast<PngWrite*>(png_get_io_ptr(png))->out.append(reinterpret_cast<char*>(data), len);
}
void png_flush_fn(png_structp) {}
void png_werror_fn(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(w->error, sizeof w->error, "%s", msg);
  png_longjmp(png, 1);
}

// rows must hold img.height pointers to rows of img.width × img.channels bytes; encode_png builds
// them.
bool png_encode(PngWrite& w, const Image& img, const std::vector<const uint8_t*>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_werror_fn, png_warn_fn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &w, png_write_fn, png_flush_fn);
  // Grey-alpha pictures, two channels, are written as such, although decoding never produces them.
  int type = img.channels == 4   ? PNG_COLOR_TYPE_RGBA
             : img.channels == 3 ? PNG_COLOR_TYPE_RGB
             : img.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                                 : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, img.width, img.height, 8, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Page pictures are large and short-lived: a fast level costs little size and much time.
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), img.height);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG ----

struct JpegErr {
  // mgr must stay the first member: jpeg_error_exit and jpeg_scan_guard cast cinfo->err back to
  // JpegErr.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX + 64] = {0};
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  // A backing-store request while decompressing means the memory cap below was reached, so it is
  // reported as a picture too large, with its declared size.
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE && cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    std::snprintf(e->text, sizeof e->text, "%s",
                  fmt::format(IMAGE_TOO_LARGE, d->image_width, d->image_height).c_str());
  } else {
    (*cinfo->err->format_message)(cinfo, e->text);
  }
  // Returns to the setjmp of whichever of jpeg_decode and jpeg_encode is running.
  longjmp(e->jump, 1);
}
// Warnings and trace messages are dropped; only error_exit stops the work.
void jpeg_quiet(j_common_ptr, int) {}

// Each scan of a progressive file is a pass over the whole picture, and libjpeg accepts
// repeated scans with a warning only: without a cap a small file costs minutes.
void jpeg_scan_guard(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // libjpeg calls the monitor during the work, so a file with too many scans stops as soon as its
  // count passes the cap.
  if (d->input_scan_number <= MAX_JPEG_SCANS) return;
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  std::snprintf(e->text, sizeof e->text, "%s",
                fmt::format(JPEG_TOO_MANY_SCANS, MAX_JPEG_SCANS).c_str());
  longjmp(e->jump, 1);
}

bool jpeg_decode(std::string_view data, Image* out, uint32_t& w, uint32_t& h, int& comps,
                 bool pixels, JpegErr& err) {
  jpeg_decompress_struct cinfo;
  // The error manager is set before jpeg_create_decompress, so that errors in creation already
  // reach the jump below.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // TRUE makes a file that holds only tables an error instead of a success.
  jpeg_read_header(&cinfo, TRUE);
  w = cinfo.image_width;
  h = cinfo.image_height;
  comps = cinfo.num_components;
  if (pixels) {
    // One component stays grey and any other count is converted to RGB, so ch matches the
    // output_components that libjpeg will report.
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    uint64_t ch = cinfo.num_components == 1 ? 1 : 3;
    // Checked before jpeg_start_decompress, which allocates buffers from the declared size.
    if (w == 0 || h == 0 || uint64_t(w) * h * ch > MAX_PIXEL_BYTES) {
      std::snprintf(err.text, sizeof err.text, "%s", fmt::format(IMAGE_TOO_LARGE, w, h).c_str());
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    // The whole-picture coefficient buffers of progressive files count against the same cap:
    // past it libjpeg would need a backing store, which this build refuses with an error.
    cinfo.mem->max_memory_to_use = long(MAX_PIXEL_BYTES - uint64_t(w) * h * ch);
    // A plain struct on this frame, so a long jump may skip it; it must outlive the decompression,
    // which ends in this call.
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpeg_scan_guard;
    cinfo.progress = &progress;
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->channels = cinfo.output_components;
    out->px.resize(size_t(out->width) * out->height * out->channels);
    // One scanline at a time, each written straight into its place in out->px.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out->px.data() + size_t(cinfo.output_scanline) * out->width * out->channels;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// jpeg_mem_dest allocates *buf with malloc as the data grows; the caller frees it whether or not
// this succeeds.
bool jpeg_encode(const Image& rgb, int quality, unsigned char** buf, unsigned long* len,
                 JpegErr& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, len);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  // The input must be 3-channel RGB; encode_jpeg converts before calling.
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // TRUE holds the quantisation tables to baseline values at any quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(rgb.px.data() + size_t(cinfo.next_scanline) * rgb.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

ImageFormat sniff_image(std::string_view b) {
  // Bytes are read as unsigned so that 0x89 and 0xFF compare correctly where char is signed.
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return ImageFormat::Png;
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return ImageFormat::Jpeg;
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
    return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

Image decode_image(std::string_view bytes, ImageFormat format) {
  Image img;
  uint32_t w = 0, h = 0;
  switch (format) {
    case ImageFormat::Png: {
      PngRead r{bytes};
      if (!png_decode(r, &img, w, h, true)) throw ImageError{r.error};
      return img;
    }
    case ImageFormat::Jpeg: {
      JpegErr err;
      int comps = 0;
      if (!jpeg_decode(bytes, &img, w, h, comps, true, err)) throw ImageError{err.text};
      return img;
    }
    case ImageFormat::Webp: {
      // The header is read first so that check_size can refuse the size before the output buffer
      // is allocated.
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) !=
          VP8_STATUS_OK)
        throw ImageError{"not a readable WebP picture"};
      check_size(f.width, f.height, 4);
      img.width = f.width;
      img.height = f.height;
      img.channels = 4;
      img.px.resize(size_t(f.width) * f.height * 4);
      if (!WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              img.px.data(), img.px.size(), static_cast<int>(f.width) * 4))
        throw ImageError{"the WebP data could not be decoded"};
      return img;
    }
    case ImageFormat::Unknown:
      break;
  }
  throw ImageError{"unknown picture format"};
}

// Headers only: neither decoder allocates pixels here, and no size limit is applied to what they
// report.
void read_image_size(std::string_view bytes, ImageFormat format, uint32_t& w, uint32_t& h) {
  if (format == ImageFormat::Png) {
    PngRead r{bytes};
    if (!png_decode(r, nullptr, w, h, false)) throw ImageError{r.error};
  } else if (format == ImageFormat::Jpeg) {
    JpegErr err;
    int comps = 0;
    if (!jpeg_decode(bytes, nullptr, w, h, comps, false, err)) throw ImageError{err.text};
  } else if (format == ImageFormat::Webp) {
    int iw = 0, ih = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &iw, &ih))
      throw ImageError{"not a readable WebP picture"};
    w = static_cast<uint32_t>(iw);
    h = static_cast<uint32_t>(ih);
  } else {
    throw ImageError{"unknown picture format"};
  }
}

// Reads only the JPEG header, which is enough for num_components.
int jpeg_components(std::string_view bytes) {
  JpegErr err;
  uint32_t w = 0, h = 0;
  int comps = 0;
  if (!jpeg_decode(bytes, nullptr, w, h, comps, false, err)) throw ImageError{err.text};
  return comps;
}

std::string encode_png(const Image& image) {
  const Image* src = &image;
  Image rgb;
  // The loop stops at the first alpha byte that is not 255. For example, a 100 × 100 RGBA picture
  // that is opaque everywhere is written as RGB, 30,000 bytes of raw pixels instead of 40,000.
  if (image.channels == 4) {
    bool opaque = true;
    for (size_t i = 3; i < image.px.size() && opaque; i += 4) opaque = image.px[i] == 255;
    if (opaque) {
      rgb = to_rgb(image);
      src = &rgb;
    }
  }
  // Checked after the conversion, since libpng refuses a zero side in its header with an error.
  if (src->width == 0 || src->height == 0) throw ImageError{"the picture has no pixels"};
  std::vector<const uint8_t*> rows(src->height);
  for (uint32_t y = 0; y < src->height; ++y)
    rows[y] = src->px.data() + size_t(y) * src->width * src->channels;
  PngWrite w;
  if (!png_encode(w, *src, rows)) throw ImageError{w.error};
  return std::move(w.out);
}

std::string encode_jpeg(const Image& image, int quality) {
  // 65535 is the most that the 16-bit size fields of a JPEG header can hold.
  if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535)
    throw ImageError{
        fmt::format("a side of {} x {} pixels is outside 1 to 65535", image.width, image.height)};
  // Flattens alpha onto white and spreads grey to RGB, the only layout jpeg_encode accepts.
  Image rgb = to_rgb(image);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  JpegErr err;
  bool ok = jpeg_encode(rgb, quality, &buf, &len, err);
  // The data is copied before the free; libjpeg may have allocated buf even when encoding failed,
  // so both paths free it.
  std::string out = ok ? std::string(reinterpret_cast<char*>(buf), len) : std::string();
  std::free(buf);
  if (!ok) throw ImageError{err.text};
  return out;
}

}  // namespace orvu::documents
