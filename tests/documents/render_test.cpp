// pdf_render_page and render_doc_image: sizes, pixels, page references, media parts, the PNG or
// JPEG choice, the size limits, and the state without the engine.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "doc_fixture.hpp"

namespace orvu::test {
namespace {

// Renders pages and media through the command layer. picture() base64-decodes a reply field and
// decodes the image by its sniffed format, not by the media type in the reply.
class Render : public DocTest {
 protected:
  documents::Image picture(const json& answer, const char* key) {
    auto bytes = core::base64_decode(answer[key].get<std::string>());
    EXPECT_TRUE(bytes);
    return documents::decode_image(*bytes, documents::sniff_image(*bytes));
  }
  // Page 1 letter-sized with a red square at its top left; page 2 half as wide.
  fs::path two_pages() {
    // Each entry holds a page's content and XObject resources, with an optional width and height;
    // page 1 has the default 612 x 792 points. The red square spans y 692 to 792, the top-left
    // corner in PDF's bottom-up coordinates. Page 2 is 306 wide with a blue square at its
    // bottom-left.
    return put("r.pdf", make_pdf({{"1 0 0 rg 0 692 100 100 re f", ""},
                                  {"0 0 1 rg 0 0 100 100 re f", "", 306, 792}}));
  }
};

TEST_F(Render, PageAtTheWidthAskedWithItsPixels) {
  auto p = two_pages();
  // Without max_width the page is 1200 pixels wide, and the height follows the page's shape: 1200
  // x 792 / 612 = 1552.9, rounded to 1553.
  json r = ok("pdf_render_page", {{"path", p}, {"page", 1}});
  EXPECT_EQ(r["width"], 1200);
  EXPECT_EQ(r["height"], 1553);
  auto img = picture(r, "png_base64");
  EXPECT_EQ(img.width, 1200u);
  EXPECT_EQ(img.height, 1553u);
  EXPECT_EQ(test::colour_at(img, 20, 20), 'R');
  EXPECT_EQ(test::colour_at(img, 1100, 1500), 'W') << "opaque white background";

  struct Case {
    json page, max_width;
    uint32_t width, height;
  } cases[] = {
      {0, 100, 100, 129}, {2, 100, 100, 259}, {1, 5000, 2400, 3106}, {1, nullptr, 1200, 1553}};
  for (const auto& c : cases) {
    json a = {{"path", p}, {"page", c.page}, {"max_width", c.max_width}};
    json r2 = ok("pdf_render_page", a);
    EXPECT_EQ(r2["width"], c.width) << a.dump();
    EXPECT_EQ(r2["height"], c.height) << a.dump();
  }
  // Pages past the end are refused with the page number followed by the engine's reason.
  for (int page : {3, 70000})
    EXPECT_EQ(err("pdf_render_page", {{"path", p}, {"page", page}})
                  .rfind(fmt::format("Page {} unavailable: ", page), 0),
              0u);
}

TEST_F(Render, PicturesPastTheLimitsAreRefused) {
  // A 1 x 14400-point page drawn 2400 pixels wide would be 34,560,000 pixels tall, which the
  // renderer refuses.
  auto tall = put("tall.pdf", make_pdf({{"", "", 1, 14400}}));
  EXPECT_EQ(err("pdf_render_page", {{"path", tall}, {"page", 1}, {"max_width", 2400}})
                .rfind("Render failed: ", 0),
            0u);
  // A zero width is refused outright with its own message.
  EXPECT_EQ(err("pdf_render_page", {{"path", two_pages()}, {"page", 1}, {"max_width", 0}}),
            "Render failed: a width of 0 pixels");
  EXPECT_EQ(err("pdf_render_page", {{"path", put("x.pdf", "%PDF-1.4\nnothing")}, {"page", 1}})
                .rfind("Failed to load PDF: ", 0),
            0u);
}

TEST_F(Render, PageReferences) {
  auto p = two_pages();
  // render_doc_image draws PDF page refs 1050 pixels wide: page 1 is 1050 x 792 / 612 = 1358.8, so
  // 1359, and page 2 is 2718. The number may carry a plus sign or leading zeros, but no minus,
  // space or trailing text, and 0 or a number past the page count is out of range. Any '..' in a
  // ref is refused, and 'self' on a PDF counts as unsupported media.
  struct Case {
    std::string ref, error;
    uint32_t height;
  } cases[] = {
      {"page:1", "", 1359},
      {"page:+2", "", 2718},
      {"page:002", "", 2718},
      {"page:0", "Page ref out of range: page:0", 0},
      {"page:70000", "Page ref out of range: page:70000", 0},
      {"page:2a", "Bad page ref: page:2a", 0},
      {"page:", "Bad page ref: page:", 0},
      {"page:-2", "Bad page ref: page:-2", 0},
      {"page: 2", "Bad page ref: page: 2", 0},
      {"word/../x.png", "Invalid image ref", 0},
      {"a..b.png", "Invalid image ref", 0},
      {"..", "Invalid image ref", 0},
      {"self", "Unsupported image format (EMF/WMF and vector media are skipped)", 0},
  };
  for (const auto& c : cases) {
    json a = {{"path", p}, {"image_ref", c.ref}};
    if (c.error.empty()) {
      json r = ok("render_doc_image", a);
      EXPECT_EQ(r["width"], 1050) << c.ref;
      EXPECT_EQ(r["height"], c.height) << c.ref;
      EXPECT_EQ(r["media_type"], "image/png") << c.ref;
    } else {
      EXPECT_EQ(err("render_doc_image", a), c.error) << c.ref;
    }
  }
}

TEST_F(Render, MediaPartsAndFilesAreOnlyReduced) {
  // Pictures read from the pptx archive are only ever made smaller; the default box is 1050 wide.
  auto png = [](uint32_t w, uint32_t h) { return documents::encode_png(quadrants(w, h)); };
  auto alpha = quadrants(40, 20);
  // The first pixel of the RGBA copy is made fully transparent, to check that its alpha survives.
  alpha = documents::to_rgba(alpha);
  alpha.px[3] = 0;
  auto p = app() / "deck.pptx";
  write_zip(p, {{"ppt/media/wide.png", png(2000, 1000)},
                {"ppt/media/small.png", png(800, 400)},
                {"ppt/media/flat.png", png(5000, 7)},
                {"ppt/media/photo.jpeg", documents::encode_jpeg(quadrants(64, 32), 80)},
                {"ppt/media/clear.png", documents::encode_png(alpha)},
                {"ppt/media/pic.gif", "GIF89a......"},
                {"ppt/media/vector.emf", std::string("\x01\x00\x00\x00 EMF", 8)}});
  // wide.png at a width of 1000 becomes 1000 x 500, small.png stays 800 x 400 under the 1050
  // default, and the JPEG keeps its type and size. For flat.png, 7 x 1050 / 5000 = 1.47 rounds to
  // a height of 1, and 1 x 5000 / 7 = 714.3 gives a width of 714, too thin for the quadrant check.
  struct Case {
    std::string ref;
    json max_width;
    uint32_t width, height;
    std::string type;
    std::string colours = "RGBW";
  } cases[] = {{"ppt/media/wide.png", 1000, 1000, 500, "image/png"},
               {"ppt/media/small.png", nullptr, 800, 400, "image/png"},
               {"ppt/media/photo.jpeg", nullptr, 64, 32, "image/jpeg"},
               // The box is 1050 x 1; keeping the aspect inside it makes the picture narrower.
               {"ppt/media/flat.png", nullptr, 714, 1, "image/png", ""}};
  for (const auto& c : cases) {
    json r =
        ok("render_doc_image", {{"path", p}, {"image_ref", c.ref}, {"max_width", c.max_width}});
    EXPECT_EQ(r["width"], c.width) << c.ref;
    EXPECT_EQ(r["height"], c.height) << c.ref;
    EXPECT_EQ(r["media_type"], c.type) << c.ref;
    if (!c.colours.empty()) {
      EXPECT_EQ(quadrant_colours(picture(r, "data_base64")), c.colours) << c.ref;
    }
  }
  json clear = ok("render_doc_image", {{"path", p}, {"image_ref", "ppt/media/clear.png"}});
  auto kept = picture(clear, "data_base64");
  EXPECT_EQ(kept.px[3], 0) << "transparency kept";
  for (const char* ref : {"ppt/media/pic.gif", "ppt/media/vector.emf"})
    EXPECT_EQ(err("render_doc_image", {{"path", p}, {"image_ref", ref}}),
              "Unsupported image format (EMF/WMF and vector media are skipped)");
  // Member names are matched case-sensitively, so Wide.png counts as missing.
  EXPECT_EQ(err("render_doc_image", {{"path", p}, {"image_ref", "ppt/media/Wide.png"}})
                .rfind("Missing media ppt/media/Wide.png: ", 0),
            0u);
  // A file that is not a zip archive fails when opened, whatever its extension says.
  EXPECT_EQ(err("render_doc_image", {{"path", put("plain.docx", "x")}, {"image_ref", "a.png"}})
                .rfind("Failed to open archive: ", 0),
            0u);
  // The file itself, read by its content whatever its name says.
  json self =
      ok("render_doc_image", {{"path", put("really-png.jpg", png(30, 10))}, {"image_ref", "self"}});
  EXPECT_EQ(self["media_type"], "image/png");
  EXPECT_EQ(self["width"], 30);
}

// A page covered by pseudo-random pixels compresses poorly, and render_doc_image replies with JPEG
// for it. pdf_render_page still replies with PNG, so its base64 runs past 800,000 characters.
TEST_F(Render, BusyPagesComeAsJpegExceptFromThePageCommand) {
  std::string noise(800 * 1000 * 3, '\0');
  uint32_t x = 12345;
  // Each byte is taken from bits 16 to 23 of the next value of a fixed multiply-and-add sequence,
  // so the picture is the same on every run.
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  auto p = put("noise.pdf",
               make_pdf({{"q 612 0 0 792 0 0 cm /Im0 Do Q", "/Im0 4 0 R"}}, [&](PdfBuilder& b) {
                 b.add(PdfBuilder::stream(
                     " /Type /XObject /Subtype /Image /Width 800 /Height 1000 /ColorSpace "
                     "/DeviceRGB /BitsPerComponent 8 /Interpolate false",
                     noise));
               }));
  json img = ok("render_doc_image", {{"path", p}, {"image_ref", "page:1"}});
  EXPECT_EQ(img["media_type"], "image/jpeg");
  json page = ok("pdf_render_page", {{"path", p}, {"page", 1}, {"max_width", 1050}});
  EXPECT_GT(page["png_base64"].get<std::string>().size(), 800000u);
  EXPECT_EQ(picture(page, "png_base64").width, 1050u);
}

// With the engine gone, every page render fails with the pdfium prefix, but a standalone PNG read
// through 'self' still decodes.
TEST_F(Render, WithoutTheEnginePagesFailAndPicturesStillWork) {
  no_engine();
  auto p = two_pages();
  EXPECT_EQ(err("pdf_render_page", {{"path", p}, {"page", 1}}).rfind("pdfium unavailable: ", 0),
            0u);
  EXPECT_EQ(err("render_doc_image", {{"path", p}, {"image_ref", "page:1"}})
                .rfind("pdfium unavailable: ", 0),
            0u);
  auto png = put("p.png", documents::encode_png(quadrants(10, 10)));
  EXPECT_EQ(ok("render_doc_image", {{"path", png}, {"image_ref", "self"}})["width"], 10);
}

}  // namespace
}  // namespace orvu::test
