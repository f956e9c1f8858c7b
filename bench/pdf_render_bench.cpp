// Rendering every page of a 36-page text PDF at 150 dpi through our engine module, beside
// `mutool draw` and `pdftoppm` on the same file; page text beside `pdftotext`. Prints pages per
// second and the ratios. Needs mupdf-tools and poppler-utils for the comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "documents/engine.hpp"
#include "documents/image.hpp"
#include "documents/pdf_parser.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 36;
// 150 dpi over a 612 by 792 point page gives 612*150/72 = 1275 by 792*150/72 = 1650 pixels.
constexpr int DPI = 150;

// Object 1 is the catalog, 2 the page tree (filled in last), 3 the font; each page then adds its
// content stream and page object, so page p's content is object 4+2p and its page object 5+2p. An
// xref of byte offsets and a trailer follow.
std::string text_pdf() {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"};
  std::string kids;
  for (int p = 0; p < PAGES; ++p) {
    // 10-point text with 12-point leading from (56, 760); each ' operator moves to the next line
    // before showing its string, so the 58 lines fall 12 points apart.
    std::string c = "BT /F1 10 Tf 12 TL 56 760 Td\n";
    for (int line = 0; line < 58; ++line)
      c += fmt::format(
          "(Page {} line {}: the chamber pressure rose to 3.2 mTorr while the RF "
          "match tuned, then the turbo pump tripped.) '\n",
          p + 1, line + 1);
    c += "ET";
    // /Length is the content's byte count, taken before it is wrapped in stream and endstream.
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", c.size(), c));
    objs.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} "
                    "0 R /Resources << /Font << /F1 3 0 R >> >> >>",
                    objs.size()));
    // objs.size() after the push is the page object's number, e.g. 5 for the first page.
    kids += fmt::format("{} 0 R ", objs.size());
  }
  // The page tree is written only once every kid number is known; the catalog already names it as
  // object 2.
  objs[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, PAGES);
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so each offset is where its "N 0 obj" line starts.
    offs.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  size_t x = out.size();
  // The count includes entry 0, the head of the free list, plus one per object.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // Every xref entry is fixed width: a 10-digit zero-padded offset, generation 00000, and n for in
  // use.
  for (size_t o : offs) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1,
                     x);
  return out;
}

double seconds_of(const std::function<void()>& f) {
  auto t = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Times the whole shell command including process start; a nonzero status is printed but the time
// is still returned.
double run_tool(const std::string& cmd) {
  double s = seconds_of([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  });
  return s;
}

}  // namespace

int main() {
  orvu::log::init("warn");
  char tmpl[] = "/tmp/orvu-pdf-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path pdf = dir / "manual.pdf";
  std::ofstream(pdf, std::ios::binary) << text_pdf();
  // 1275 px, as worked out beside DPI.
  const uint32_t width = 612 * DPI / 72;

  std::string why;
  // On failure bind leaves the reason in why.
  auto engine = orvu::documents::EngineSession::bind(why);
  if (!engine) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  size_t png_bytes = 0;
  double render = 0, with_png = 0, engine_text = 0;
  {
    auto doc = engine->open(pdf);
    // Three rounds; the fastest render-only total and the fastest render-plus-PNG total are kept
    // separately, so the two may come from different rounds.
    for (int round = 0; round < 3; ++round) {
      double r = 0, p = 0;
      for (uint32_t i = 0; i < PAGES; ++i) {
        orvu::documents::Image img;
        // Rendering and PNG encoding are timed apart so render-only can be reported on its own.
        r += seconds_of([&] { img = doc.render(i, i + 1, width); });
        p += seconds_of([&] { png_bytes = orvu::documents::encode_png(img).size(); });
        benchmark::DoNotOptimize(png_bytes);
      }
      // Round 0 seeds each minimum.
      if (round == 0 || r < render) render = r;
      if (round == 0 || r + p < with_png) with_png = r + p;
    }
    // Text extraction runs once, not best of three.
    engine_text = seconds_of([&] {
      for (uint32_t i = 0; i < PAGES; ++i) benchmark::DoNotOptimize(doc.page_text(i));
    });
  }
  // The engine session is released before the object parser opens the file.
  engine.reset();
  double parser_text = seconds_of([&] {
    orvu::documents::PdfObjects objects(pdf);
    for (uint32_t i = 0; i < PAGES; ++i) benchmark::DoNotOptimize(objects.page_text(i));
  });

  // Each tool handles all 36 pages in one run, so its time includes one process start and the
  // file's parse.
  double mutool = run_tool(fmt::format("mutool draw -q -r {} -o {}/mu%d.png {} >/dev/null 2>&1",
                                       DPI, dir.string(), pdf.string()));
  double pdftoppm = run_tool(
      fmt::format("pdftoppm -r {} -png {} {}/pp >/dev/null 2>&1", DPI, pdf.string(), dir.string()));
  double pdftotext = run_tool(fmt::format("pdftotext {} {}/t.txt", pdf.string(), dir.string()));

  // Pages per second from a total time: 36 pages in 0.5 s gives 72.
  auto pps = [](double s) { return PAGES / s; };
  std::printf("%d pages, %u x %u px (150 dpi), PNG %zu bytes a page\n", PAGES, width,
              792 * DPI / 72, png_bytes);
  std::printf("render only (engine module):   %7.1f pages/s\n", pps(render));
  std::printf("render + PNG (our commands):   %7.1f pages/s\n", pps(with_png));
  // Tool time over ours, so a ratio above 1 means our render plus PNG finished sooner.
  std::printf("mutool draw -r 150 (PNG):      %7.1f pages/s  ours/mutool %.2f\n", pps(mutool),
              mutool / with_png);
  std::printf("pdftoppm -r 150 -png:          %7.1f pages/s  ours/pdftoppm %.2f\n", pps(pdftoppm),
              pdftoppm / with_png);
  std::printf("text, engine (poppler):        %7.1f pages/s\n", pps(engine_text));
  std::printf("text, object parser (qpdf):    %7.1f pages/s\n", pps(parser_text));
  std::printf(
      "pdftotext:                     %7.1f pages/s  engine/pdftotext %.2f, parser/pdftotext "
      "%.2f\n",
      pps(pdftotext), pdftotext / engine_text, pdftotext / parser_text);
  fs::remove_all(dir);
  return 0;
}
