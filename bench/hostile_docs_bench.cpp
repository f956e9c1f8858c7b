// Hostile documents with the real limits: for each file of the hostile-input test, the answer,
// the time it took and the peak memory of the work, the engine host included. Each case runs
// in a child process of its own, so the peak is that case's alone. Goal: under 512 MiB and
// 10 s each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/documents/hostile_files.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "documents/engine.hpp"
#include "documents/photos.hpp"
#include "documents/render.hpp"
#include "documents/units.hpp"

namespace fs = std::filesystem;
using namespace orvu;
namespace host = orvu::test::hostile;

namespace {

// One flat colour: each scan is then a few kilobytes, as in a crafted file.
documents::Image flat(uint32_t w, uint32_t h) {
  // The image has three channels with every byte set to 128. The size_t cast makes the product
  // 64-bit: 512 x 512 gives 786,432 bytes.
  return {w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3, 128)};
}

// make returns the file's bytes. run receives the written file's path and the working folder,
// which some cases use for their output.
struct Case {
  std::string name, file;
  std::function<std::string()> make;
  std::function<void(const fs::path&, const fs::path& dir)> run;
};

void write(const fs::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main() {
  orvu::log::init("error");
  fs::path dir = fs::temp_directory_path() / fmt::format("orvu-hostile-bench-{}", getpid());
  fs::create_directories(dir);
  // Each action takes the file path and the working folder. render, read and image use only the
  // path, while stage and assemble write under the folder.
  auto render = [](const fs::path& p, const fs::path&) {
    documents::render_pdf_page(p, 1, documents::PAGE_DEFAULT_WIDTH);
  };
  auto read = [](const fs::path& p, const fs::path&) {
    documents::read_doc_units(p, std::nullopt, std::nullopt);
  };
  auto image = [](const fs::path& p, const fs::path&) {
    documents::extract_doc_image("self", p, documents::DOC_IMAGE_DEFAULT_WIDTH);
  };
  auto stage = [](const fs::path& p, const fs::path& d) {
    documents::stage_photo(d / "staging", p, "x");
  };
  auto assemble = [](const fs::path& p, const fs::path& d) {
    documents::write_photo_pdf({{p, 90}}, d / "out.pdf");
  };
  // The PNG's declared width and height are both 2,147,483,647, the largest 32-bit signed value.
  auto huge_png = [] { return host::png_declaring(2147483647, 2147483647); };
  auto scans = [] { return host::jpeg_progressive_scans(flat(512, 512), 2000); };
  // This is a single-scan 64 x 64 image whose header declares 12000 x 12000.
  auto coefficients = [] {
    return host::jpeg_declaring(host::jpeg_progressive_scans(flat(64, 64), 1), 12000, 12000);
  };
  std::vector<Case> cases = {
      {"2,000,000 saves, rendered", "saves.pdf", host::pdf_many_saves, render},
      {"2,000,000 saves, read", "saves.pdf", host::pdf_many_saves, read},
      {"forms 40 deep, rendered", "forms.pdf", host::pdf_deep_forms, render},
      {"forms 40 deep, read", "forms.pdf", host::pdf_deep_forms, read},
      {"0.0001-point tiles, rendered", "tiles.pdf", host::pdf_tiny_tiles, render},
      {"0.0001-point tiles, read", "tiles.pdf", host::pdf_tiny_tiles, read},
      {"function 100,000 braces deep, rendered", "function.pdf", host::pdf_deep_function, render},
      {"function 100,000 braces deep, read", "function.pdf", host::pdf_deep_function, read},
      {"PNG 2^31-1 squared, media file", "huge.png", huge_png, image},
      {"PNG 2^31-1 squared, staged", "huge.png", huge_png, stage},
      {"PNG 2^31-1 squared, assembled", "huge.png", huge_png, assemble},
      {"JPEG 512 x 512 of 2000 scans, media file", "scans.jpg", scans, image},
      {"JPEG 512 x 512 of 2000 scans, staged", "scans.jpg", scans, stage},
      {"progressive JPEG declaring 12000 x 12000", "coef.jpg", coefficients, image},
  };
  std::printf("%-44s %8s %9s %9s  %s\n", "file", "bytes", "seconds", "peak MiB", "answer");
  for (const auto& c : cases) {
    fs::path p = dir / c.file;
    // The file is built and written in the parent before the fork, so making it is not part of the
    // child's time or memory work.
    std::string bytes = c.make();
    write(p, bytes);
    int out[2];
    if (pipe(out) != 0) return 1;
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    // The child runs one case. An AppError becomes its display text, and reaching the end without
    // one gives "answered".
    if (pid == 0) {
      close(out[0]);
      std::string answer = "answered";
      try {
        c.run(p, dir);
      } catch (const AppError& e) {
        answer = e.display();
      }
      // Idle hosts are let go here, so that this process reaps them and counts their peak.
      documents::set_engine_limits_for_testing(documents::engine_limits());
      // _exit ends the child without running exit handlers or static destructors. The parent reads
      // only what was written to the pipe.
      ssize_t n = ::write(out[1], answer.data(), answer.size());
      (void)n;
      _exit(0);
    }
    // The parent closes its own write end. Otherwise the read loop would never see end of file
    // once the child is gone.
    close(out[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills usage with its resource figures. On Linux ru_maxrss is in
    // KiB, hence the division by 1024 to get MiB.
    wait4(pid, &status, 0, &usage);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Anything other than a normal exit, such as a crash from a signal, replaces the answer with
    // the raw wait status.
    if (!WIFEXITED(status)) answer = fmt::format("the bench's own child died ({})", status);
    // The answer is cut to 110 characters so that each case stays on one line.
    std::printf("%-44s %8zu %9.2f %9.1f  %s\n", c.name.c_str(), bytes.size(), seconds,
                double(usage.ru_maxrss) / 1024.0, answer.substr(0, 110).c_str());
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
