// Photo staging, the photo PDF and staging clean-up.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "core/text.hpp"
#include "doc_fixture.hpp"
#include "documents/photos.hpp"

namespace orvu::test {
namespace {

// Stages and assembles photos through the command layer; staging() is the per-document folder
// under photo-staging that every staging, guard and clean-up case here works in.
class Photos : public DocTest {
 protected:
  fs::path staging() const { return app() / "photo-staging" / "doc1"; }
  // Wraps photo_stage_one and fails the test on an error reply; with the default stem the outputs
  // are p1.jpg and p1.thumb.jpg in staging().
  json stage(const fs::path& src, const std::string& stem = "p1") {
    return ok("photo_stage_one", {{"src", src}, {"staging_dir", staging()}, {"stem", stem}});
  }
};

// Quadrant strings read top-left, top-right, bottom-left, bottom-right. Orientations 5 to 8 swap
// the axes, so the 40 x 20 source comes out 20 wide. For 6, the old bottom-left blue moves to the
// top-left and red to the top-right, giving BRWG. Values 0 and 9 lie outside the EXIF range and
// are treated like 1.
TEST_F(Photos, EveryExifOrientationComesOutUpright) {
  // Stored 40 x 20 as red, green / blue, white; what each orientation shows.
  struct Case {
    int orientation;
    const char* colours;
    uint32_t width;
  } cases[] = {{1, "RGBW", 40}, {2, "GRWB", 40}, {3, "WBGR", 40}, {4, "BWRG", 40}, {5, "RBGW", 20},
               {6, "BRWG", 20}, {7, "WGBR", 20}, {8, "GWRB", 20}, {0, "RGBW", 40}, {9, "RGBW", 40}};
  for (const auto& c : cases) {
    // A stem per orientation keeps each case's page and thumbnail from overwriting the previous
    // case's files.
    auto src = outside() / fmt::format("o{}.jpg", c.orientation);
    write_file(src, jpeg_with_exif(quadrants(40, 20), c.orientation));
    json r = stage(src, fmt::format("o{}", c.orientation));
    EXPECT_EQ(r["width"], c.width) << c.orientation;
    auto page = decode_file(r["page_path"].get<std::string>());
    EXPECT_EQ(quadrant_colours(page), c.colours) << "orientation " << c.orientation;
    // The thumbnail must be turned the same way as the page, not just the reported width.
    EXPECT_EQ(quadrant_colours(decode_file(r["thumb_path"].get<std::string>())), c.colours);
  }
}

TEST_F(Photos, CaptureTimePathsAndOverwrite) {
  auto src = outside() / "t.jpeg";
  // The EXIF capture time uses colons in its date; the reply gives it in ISO form with dashes and
  // a T.
  write_file(src, jpeg_with_exif(quadrants(40, 20), 1, "2023:05:17 14:03:22"));
  json r = stage(src);
  // The whole reply is compared, so it carries exactly these five keys, with width and height
  // describing the staged page.
  EXPECT_EQ(r, json({{"page_path", (staging() / "p1.jpg").string()},
                     {"thumb_path", (staging() / "p1.thumb.jpg").string()},
                     {"taken_at", "2023-05-17T14:03:22"},
                     {"width", 40},
                     {"height", 20}}));
  auto png = outside() / "plain.png";
  write_file(png, documents::encode_png(quadrants(30, 10)));
  // A PNG carries no EXIF capture time, so taken_at comes back null rather than being left out.
  json again = stage(png);
  EXPECT_TRUE(again["taken_at"].is_null());
  EXPECT_EQ(decode_file(staging() / "p1.jpg").width, 30u) << "the same stem is overwritten";
  // An empty stem is accepted and yields a file named only by its extension.
  json empty_stem = stage(png, "");
  EXPECT_EQ(empty_stem["page_path"], (staging() / ".jpg").string());
}

// fit_within shrinks an image to fit a square box of the given side, keeping the aspect: 3000 x
// 2000 into 2200 gives 2200 x 1467 (2000 x 2200 / 3000 = 1466.7, rounded). The thumbnail is fitted
// from the already reduced page, so the rounding carries over and 2200 x 1467 ends at 319 x 213. A
// page that already fits, 2200 x 1000, is kept as is. A 5000 x 7 strip keeps at least one pixel on
// each side.
TEST(FitWithin, PageAndThumbnailSizes) {
  struct Case {
    uint32_t w, h, page_w, page_h, thumb_w, thumb_h;
  } cases[] = {{3000, 2000, 2200, 1467, 319, 213},
               {4032, 3024, 2200, 1650, 320, 240},
               {2200, 1000, 2200, 1000, 319, 145},
               {5000, 7, 2143, 3, 1, 1}};
  for (const auto& c : cases) {
    // Three channels of flat grey; the size is computed in size_t so w * h * 3 is not done in
    // 32-bit arithmetic.
    documents::Image img{c.w, c.h, 3, std::vector<uint8_t>(size_t(c.w) * c.h * 3, 128)};
    auto page = documents::fit_within(img, 2200);
    auto thumb = documents::fit_within(page, 320);
    EXPECT_EQ(std::pair(page.width, page.height), std::pair(c.page_w, c.page_h))
        << c.w << "x" << c.h;
    EXPECT_EQ(std::pair(thumb.width, thumb.height), std::pair(c.thumb_w, c.thumb_h))
        << c.w << "x" << c.h;
  }
}

// 4032 x 3024 with orientation 6 is fitted to 2200 x 1650 and then turned. The reply therefore
// reports 1650 wide by 2200 high, and the thumbnail is 240 x 320 with the same BRWG layout as the
// small orientation-6 case.
TEST_F(Photos, LargeTurnedPhoto) {
  auto src = outside() / "big.jpg";
  write_file(src, jpeg_with_exif(quadrants(4032, 3024), 6));
  json r = stage(src);
  EXPECT_EQ(r["width"], 1650);
  EXPECT_EQ(r["height"], 2200);
  auto thumb = decode_file(staging() / "p1.thumb.jpg");
  EXPECT_EQ(std::pair(thumb.width, thumb.height), std::pair(240u, 320u));
  EXPECT_EQ(quadrant_colours(thumb), "BRWG");
}

TEST_F(Photos, HeicPhotosAndPhotosThatCannotBeRead) {
  auto png = outside() / "q.png";
  write_file(png, documents::encode_png(quadrants(64, 32)));
  auto heic = outside() / "photo.HEIC";
  // The ASSERT ends the test if the heif-enc tool fails, so the HEIC cases below never run against
  // a file that was not made.
  auto res = run_process({"/usr/bin/heif-enc", "-q", "90", png.string(), "-o", heic.string()}, "",
                         {}, std::chrono::seconds(30));
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // The upper-case .HEIC extension still goes through the HEIC decoder and comes out 64 wide with
  // the PNG's quadrants.
  json r = stage(heic);
  EXPECT_EQ(r["width"], 64);
  EXPECT_EQ(quadrant_colours(decode_file(staging() / "p1.jpg")), "RGBW");

  // This is the reply for .heic and .heif names whenever the photo cannot be decoded, whether the
  // file is cut short or does not exist.
  const std::string codec =
      "This Linux machine cannot decode HEIC (HEIF codec missing). Export the photo as JPEG, or "
      "set the iPhone camera to Most Compatible.";
  // The first 40 bytes of a valid HEIC file, enough to start like one but not enough to decode.
  std::string broken = read_file(heic).substr(0, 40);
  write_file(outside() / "broken.heif", broken);
  // HEIC bytes under a .jpg name take the general read path, so the HEIC message follows the
  // extension, not the content.
  fs::copy_file(heic, outside() / "heic-named.jpg");
  write_file(outside() / "anim.gif", "GIF89a");
  struct Case {
    std::string src, error;
  } cases[] = {
      {(outside() / "broken.heif").string(), codec},
      {(outside() / "missing.heic").string(), codec},
      {(outside() / "heic-named.jpg").string(), "Could not read the photo: "},
      {(outside() / "missing.jpg").string(), "Could not read the photo: No such file or directory"},
      {(outside() / "anim.gif").string(),
       "Could not read the photo: the image format of .gif is not supported"}};
  for (const auto& c : cases) {
    std::string e =
        err("photo_stage_one", {{"src", c.src}, {"staging_dir", staging()}, {"stem", "x"}});
    // Only the prefix is compared, because the tail of the general read error comes from the
    // decoder or the system.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.src;
  }
}

TEST_F(Photos, StagingPathsAreGuarded) {
  auto src = outside() / "s.png";
  write_file(src, documents::encode_png(quadrants(8, 8)));
  fs::create_directories(app() / "photo-staging");
  // A link inside photo-staging that points outside app data, to check that a path under
  // photo-staging is judged by where the link leads.
  fs::create_symlink(outside(), app() / "photo-staging" / "escape");
  const std::string traversal = "Access denied: parent traversal";
  const std::string denied = "Access denied: path outside app data directory";
  struct Case {
    std::string dir, stem, error;
  } cases[] = {{(app() / "photo-staging" / ".." / "x").string(), "p", traversal},
               {(outside() / "st").string(), "p", denied},
               {(app() / "photo-staging" / "escape" / "new").string(), "p", denied},
               {staging().string(), "../../../../escaped", traversal},
               {staging().string(), "/etc/owned", denied}};
  for (const auto& c : cases) {
    EXPECT_EQ(err("photo_stage_one", {{"src", src}, {"staging_dir", c.dir}, {"stem", c.stem}}),
              c.error)
        << c.dir << " " << c.stem;
  }
  // The refusals come before any folder is made, so neither the link target nor the outside folder
  // gains a directory.
  EXPECT_FALSE(fs::exists(outside() / "new"));
  EXPECT_FALSE(fs::exists(outside() / "st"));
}

// A one-component JPEG, which a PDF reader would not take as DeviceRGB data.
std::string grey_jpeg(uint32_t w, uint32_t h) {
  // libjpeg's standard error manager handles failures, and the output goes to a memory buffer that
  // the library allocates with malloc.
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // jpeg_set_defaults reads in_color_space, so the colour space has to be set before it is called.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // Every row has the same grey level of 200.
  std::vector<unsigned char> row(w, 200);
  // jpeg_write_scanlines advances next_scanline by one for each row written, which ends the loop
  // after h rows.
  while (c.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The bytes are copied out before the buffer is freed; jpeg_destroy_compress leaves that buffer
  // to the caller.
  std::string out(reinterpret_cast<char*>(buf), len);
  free(buf);
  return out;
}

// A 2200 x 1650 page is placed at 0.36 points per pixel: 2200 x 0.36 = 792 and 1650 x 0.36 = 594,
// giving the MediaBox and the cm scale. The 36-byte content stream draws the image over the whole
// page, and the objects run 1 to 5 with the image as 5.
TEST_F(Photos, OnePagePdfByteLayout) {
  auto page = staging() / "a.jpg";
  std::string jpeg = documents::encode_jpeg(quadrants(2200, 1650), 80);
  write_file(page, jpeg);
  auto out = app() / "docs" / "new" / "photos.pdf";
  json r =
      ok("photo_assemble", {{"pages", {{{"path", page}, {"rotation", 0}}}}, {"output_path", out}});
  std::string pdf = read_file(out);
  // file_size must equal the number of bytes actually on disk.
  EXPECT_EQ(r, json({{"page_count", 1}, {"file_size", pdf.size()}}));
  EXPECT_EQ(pdf.rfind("%PDF-1.4\n1 0 obj\n", 0), 0u);
  for (const char* piece :
       {"/Kids [3 0 R] /Count 1", "/MediaBox [0 0 792.00 594.00]",
        "<< /Length 36 >>\nstream\nq 792.00 0 0 594.00 0 0 cm /Im0 Do Q\nendstream",
        "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 2200 /Height 1650",
        "xref\n0 6\n0000000000 65535 f \n", "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n"})
    EXPECT_NE(pdf.find(piece), std::string::npos) << piece;
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  // The JPEG bytes appear verbatim between stream and endstream, without being decoded and
  // compressed again.
  EXPECT_NE(pdf.find("stream\n" + jpeg + "\nendstream"), std::string::npos) << "embedded unchanged";
  // Every offset in the table points at its object.
  size_t x = pdf.find("xref\n");
  for (int n = 1; n <= 5; ++n) {
    // The table starts with 'xref\n0 6\n' (9 bytes) and each entry is 20 bytes, so entry n begins
    // at x + 9 + 20n and its first 10 characters are the byte offset. This layout holds while the
    // object count stays a single digit.
    size_t off = std::stoul(pdf.substr(x + 9 + 20 * size_t(n), 10));
    EXPECT_EQ(pdf.compare(off, fmt::format("{} 0 obj", n).size(), fmt::format("{} 0 obj", n)), 0)
        << n;
  }
}

TEST_F(Photos, TurnedAndReencodedPagesOpenInTheEngine) {
  auto a = staging() / "a.jpg";
  write_file(a, documents::encode_jpeg(quadrants(220, 165), 80));
  auto grey = staging() / "g.jpg";
  write_file(grey, grey_jpeg(100, 50));
  auto png = staging() / "p.png";
  write_file(png, documents::encode_png(quadrants(60, 30)));
  auto out = staging() / "doc.pdf";
  json pages = {{{"path", a}, {"rotation", 90}},
                {{"path", grey}, {"rotation", 0}},
                {{"path", png}, {"rotation", 180}}};
  ok("photo_assemble", {{"pages", pages}, {"output_path", out}});
  std::string pdf = read_file(out);
  // Each page takes three objects (page, content, image), so the pages are 3, 6 and 9. /Size 12
  // counts the two leading objects, the nine page objects and the free entry 0.
  EXPECT_NE(pdf.find("/Kids [3 0 R 6 0 R 9 0 R] /Count 3"), std::string::npos);
  EXPECT_NE(pdf.find("/Size 12 "), std::string::npos);
  // A quarter-turned 220 x 165 page swaps its sides: 165 x 0.36 = 59.4 wide and 220 x 0.36 = 79.2
  // high.
  EXPECT_NE(pdf.find("/MediaBox [0 0 59.40 79.20]"), std::string::npos) << "turned a quarter";
  // A one-component JPEG is not embedded as is, so its original bytes must not appear in the file.
  EXPECT_EQ(pdf.find(read_file(grey)), std::string::npos) << "a grey JPEG is re-encoded";

  json units = ok("doc_read_units", {{"path", out}});
  EXPECT_EQ(units["total_units"], 3);
  for (int n = 1; n <= 3; ++n) {
    // The engine's render shows the turns: 90 gives BRWG, as EXIF orientation 6 does, and 180
    // gives WBGR.
    json img = ok("pdf_render_page", {{"path", out}, {"page", n}, {"max_width", 120}});
    auto pic = documents::decode_image(*core::base64_decode(img["png_base64"].get<std::string>()),
                                       documents::ImageFormat::Png);
    const char* want[] = {"BRWG", "????", "WBGR"};
    if (n != 2) {
      EXPECT_EQ(quadrant_colours(pic), want[n - 1]) << n;
    } else {
      EXPECT_EQ(colour_at(pic, 60, 30), '?') << "grey, drawn as grey";
    }
  }
}

TEST_F(Photos, AssemblyRefusals) {
  auto a = staging() / "a.jpg";
  write_file(a, documents::encode_jpeg(quadrants(20, 10), 80));
  auto out = staging() / "o.pdf";
  auto page = [](const fs::path& p, json rot) { return json{{"path", p}, {"rotation", rot}}; };
  // An empty page list is refused before the output path is looked at, so even an output outside
  // app data gets this message.
  EXPECT_EQ(err("photo_assemble", {{"pages", json::array()}, {"output_path", "/etc/x.pdf"}}),
            "No photos to assemble");
  // Rotations outside the accepted set are refused by value; 360 is not read as 0.
  for (int rot : {45, 360})
    EXPECT_EQ(err("photo_assemble", {{"pages", {page(a, rot)}}, {"output_path", out}}),
              fmt::format("Invalid rotation {}", rot));
  // A negative rotation fails when the arguments are parsed, so only the generic invalid-args
  // prefix is checked.
  EXPECT_EQ(err("photo_assemble", {{"pages", {page(a, -90)}}, {"output_path", out}})
                .rfind("invalid args `args` for command `photo_assemble`: ", 0),
            0u);
  // The traversal on the first page is reported ahead of the bad rotation on the second.
  EXPECT_EQ(err("photo_assemble", {{"pages", {page(staging() / ".." / "a.jpg", 0), page(a, 45)}},
                                   {"output_path", out}}),
            "Access denied: parent traversal");
  write_file(staging() / "bad.jpg", "not a jpeg");
  // A staged file that does not decode as an image is refused with this prefix followed by the
  // decoder's reason.
  EXPECT_EQ(
      err("photo_assemble", {{"pages", {page(staging() / "bad.jpg", 0)}}, {"output_path", out}})
          .rfind("Bad staged page: ", 0),
      0u);
  // None of the refusals above leaves a partial PDF at the output path.
  EXPECT_FALSE(fs::exists(out)) << "nothing written on failure";
}

// photo_cleanup removes the staging folder and its files and replies null, and it replies the same
// way when the folder is already gone. The folder check is case-sensitive: Photo-Staging is
// refused like any other folder, and nothing under it is deleted.
TEST_F(Photos, CleanupOnlyBelowPhotoStaging) {
  write_file(staging() / "a.jpg", "x");
  EXPECT_TRUE(ok("photo_cleanup", {{"staging_dir", staging()}}).is_null());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(ok("photo_cleanup", {{"staging_dir", staging()}}).is_null()) << "already gone";
  write_file(app() / "Photo-Staging" / "keep.txt", "x");
  write_file(app() / "documents" / "keep.txt", "x");
  for (const char* dir : {"Photo-Staging", "documents"})
    EXPECT_EQ(err("photo_cleanup", {{"staging_dir", app() / dir}}),
              "Refusing to delete outside photo-staging");
  EXPECT_TRUE(fs::exists(app() / "Photo-Staging" / "keep.txt"));
  EXPECT_TRUE(fs::exists(app() / "documents" / "keep.txt"));
}

}  // namespace
}  // namespace orvu::test
