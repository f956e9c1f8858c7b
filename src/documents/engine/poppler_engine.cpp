// The PDF engine module on poppler-cpp. Built as a module of its own so that the program runs,
// and reads PDF text through its object parser, on a computer without it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "engine_abi.h"

// The ABI's opaque handle; it owns the poppler document, which goes with it in orvu_pdf_close.
struct orvu_pdf_doc {
  std::unique_ptr<poppler::document> doc;
};

namespace {

// snprintf cuts longer text to len and always ends it with a NUL; a null or zero-length buffer is
// left as it is.
void set_error(char* err, size_t len, const std::string& text) {
  if (err == nullptr || len == 0) return;
  std::snprintf(err, len, "%s", text.c_str());
}

// Installed by init, so poppler's debug and error messages go nowhere.
void quiet(const std::string&, void*) {}

// Checks the index against the page count before create_page; a null document is reported as out
// of range too. Returns null with err set on any failure.
std::unique_ptr<poppler::page> load_page(orvu_pdf_doc* d, int index, char* err, size_t len) {
  if (d == nullptr || index < 0 || index >= d->doc->pages()) {
    set_error(err, len, "page index out of range");
    return nullptr;
  }
  std::unique_ptr<poppler::page> p(d->doc->create_page(index));
  if (!p) set_error(err, len, "the page could not be loaded");
  return p;
}

// Landscape and seascape are the quarter turns; for them the crop box's sides swap, so a 612 x 792
// box turned a quarter gives 792 x 612 as shown.
bool quarter_turned(const poppler::page& p) {
  auto o = p.orientation();
  return o == poppler::page::landscape || o == poppler::page::seascape;
}

}  // namespace

extern "C" {

int orvu_pdf_abi_version(void) {
  return ORVU_PDF_ENGINE_ABI_VERSION;
}

int orvu_pdf_init(char*, size_t) {
  poppler::set_debug_error_function(quiet, nullptr);
  return 0;
}

void orvu_pdf_destroy(void) {}

orvu_pdf_doc* orvu_pdf_open(const char* path, char* err, size_t len) {
  try {
    // Each entry point catches exceptions so none crosses the C boundary; bad_alloc, which the
    // host's address-space limit makes likely, gets its own message.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) {
      set_error(err, len, "the file is damaged or not a PDF");
      return nullptr;
    }
    // A locked document is dropped by the unique_ptr on return and reported as protected.
    if (doc->is_locked()) {
      set_error(err, len, "the document is password-protected");
      return nullptr;
    }
    return new orvu_pdf_doc{std::move(doc)};
  } catch (const std::bad_alloc&) {
    set_error(err, len, "the PDF engine ran out of memory");
    return nullptr;
  } catch (const std::exception& e) {
    set_error(err, len, e.what());
    return nullptr;
  }
}

void orvu_pdf_close(orvu_pdf_doc* doc) {
  delete doc;
}

int orvu_pdf_page_count(orvu_pdf_doc* doc) {
  return doc == nullptr ? 0 : doc->doc->pages();
}

int orvu_pdf_page_size(orvu_pdf_doc* doc, int index, double* width, double* height, char* err,
                       size_t len) {
  try {
    auto p = load_page(doc, index, err, len);
    if (!p) return 1;
    // Sizes are taken from the crop box, the page's visible area.
    poppler::rectf r = p->page_rect(poppler::crop_box);
    *width = quarter_turned(*p) ? r.height() : r.width();
    *height = quarter_turned(*p) ? r.width() : r.height();
    return 0;
  } catch (const std::bad_alloc&) {
    set_error(err, len, "the PDF engine ran out of memory");
    return 1;
  } catch (const std::exception& e) {
    set_error(err, len, e.what());
    return 1;
  }
}

int orvu_pdf_page_text(orvu_pdf_doc* doc, int index, orvu_pdf_text_sink sink, void* ctx, char* err,
                       size_t len) {
  try {
    auto p = load_page(doc, index, err, len);
    if (!p) return 1;
    poppler::byte_array utf8 =
        p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    sink(ctx, utf8.data(), utf8.size());
    return 0;
  } catch (const std::bad_alloc&) {
    set_error(err, len, "the PDF engine ran out of memory");
    return 1;
  } catch (const std::exception& e) {
    set_error(err, len, e.what());
    return 1;
  }
}

int orvu_pdf_render(orvu_pdf_doc* doc, int index, int width, int height, unsigned char* rgba,
                    char* err, size_t len) {
  try {
    auto p = load_page(doc, index, err, len);
    if (!p) return 1;
    if (width <= 0 || height <= 0) {
      set_error(err, len, "empty picture");
      return 1;
    }
    poppler::rectf r = p->page_rect(poppler::crop_box);
    double w_pt = quarter_turned(*p) ? r.height() : r.width();
    double h_pt = quarter_turned(*p) ? r.width() : r.height();
    // Checked before the scale is computed, which divides by these sizes.
    if (w_pt <= 0 || h_pt <= 0) {
      set_error(err, len, "the page has no size");
      return 1;
    }
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_argb32);
    // Scale as dots per inch, 72 points to the inch: a 612-point-wide page rendered 1224 pixels
    // wide gets 144. The crop from 0,0 of width x height pixels then covers the whole page.
    poppler::image img = renderer.render_page(p.get(), 72.0 * width / w_pt, 72.0 * height / h_pt, 0,
                                              0, width, height);
    // Only an exact size is copied, since rgba holds exactly width * height * 4 bytes.
    if (!img.is_valid() || img.width() != width || img.height() != height) {
      set_error(err, len, "the renderer made no bitmap");
      return 1;
    }
    // ARGB32 in native order is B, G, R, A in memory, premultiplied.
    const char* src = img.const_data();
    // Rows are read at bytes_per_row, which may be more than width * 4, and written packed.
    for (int y = 0; y < height; ++y) {
      const auto* row =
          reinterpret_cast<const unsigned char*>(src + size_t(y) * img.bytes_per_row());
      unsigned char* out = rgba + size_t(y) * size_t(width) * 4;
      for (int x = 0; x < width; ++x) {
        unsigned a = row[4 * x + 3];
        // Undoes premultiplication as c * 255 / a rounded to nearest: a = 128, c = 64 gives (16320
        // + 64) / 128 = 128. Results past 255 are held at 255, and a fully transparent pixel gives
        // 0.
        auto un = [a](unsigned c) -> unsigned char {
          if (a == 255) return static_cast<unsigned char>(c);
          if (a == 0) return 0;
          unsigned v = (c * 255 + a / 2) / a;
          return static_cast<unsigned char>(v > 255 ? 255 : v);
        };
        // Memory order is B, G, R, A, so byte 2 is red and goes first.
        out[4 * x + 0] = un(row[4 * x + 2]);
        out[4 * x + 1] = un(row[4 * x + 1]);
        out[4 * x + 2] = un(row[4 * x + 0]);
        out[4 * x + 3] = static_cast<unsigned char>(a);
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    set_error(err, len, "the PDF engine ran out of memory");
    return 1;
  } catch (const std::exception& e) {
    set_error(err, len, e.what());
    return 1;
  }
}

}  // extern "C"
