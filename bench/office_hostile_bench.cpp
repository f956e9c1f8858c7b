// Peak memory and time of each hostile Office file of the hostile-input test (and a few larger
// ones too slow to build there), read by the document unit reader or text extraction in a child
// process of its own, so that each peak is that file's alone. Goal: under 512 MiB and 10 s each.
//   build/bench/bench/office_hostile_bench
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/documents/hostile_office_files.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "documents/converter.hpp"
#include "documents/extract.hpp"
#include "documents/units.hpp"

namespace fs = std::filesystem;
namespace oh = orvu::test::office_hostile;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  std::string name, file;
  std::function<std::string()> make;
  // This is false by default, so a case that lists only three fields uses the unit reader.
  bool extract = false;  // file_extract_text's reader rather than the unit reader
};

// The answer's first line: an error's text, or the size of the units' JSON.
std::string read_in_child(const fs::path& path, bool extract) {
  // Only AppError is turned into text here. Any other exception leaves the child abnormally, and
  // the parent reports that exit as a signal.
  try {
    if (extract) {
      auto t = orvu::documents::extract_text(path);
      return fmt::format("ok, {} bytes of text", t.text.size());
    }
    // The units are serialised to JSON, and that JSON's size is measured, so serialisation is part
    // of the child's peak.
    auto units = orvu::documents::read_doc_units(path, std::nullopt, std::nullopt);
    return fmt::format("ok, {} units, {} bytes of JSON", units.units.size(),
                       orvu::documents::to_json(units).dump().size());
  } catch (const orvu::AppError& e) {
    return e.display();
  }
}

}  // namespace

int main() {
  // The only converter location given is one that does not exist.
  orvu::documents::set_converter_locations({"/nonexistent/mineru"});
  fs::path dir = fs::temp_directory_path() / fmt::format("orvu-office-bench-{}", ::getpid());
  fs::create_directories(dir);
  // MiB is 1,048,576 as a 64-bit value, so 200 * MiB = 209,715,200 cannot overflow. 300 * MiB =
  // 314,572,800 still fits the uint32_t cast used for the declared size.
  const uint64_t MiB = 1u << 20;
  std::vector<Case> cases = {
      {"slide nested 100,000 deep", "deep.pptx", [] { return oh::slide_nested(100000); }},
      {"slide nested 100,000 deep, extracted", "deep2.pptx",
       [] { return oh::slide_nested(100000); }, true},
      {"document nested 1,000,000 deep", "deep.docx", [] { return oh::document_nested(1000000); }},
      {"shared string nested 100,000 deep", "deep.xlsx",
       [] { return oh::shared_string_nested(100000); }},
      {"row groups nested 100,000 deep", "deep.XLSX", [] { return oh::ods_groups_nested(100000); }},
      {"a tag of 20 MiB", "tag.docx", [=] { return oh::document_long_tag(20 * MiB); }},
      {"entry declaring 1000 bytes, 200 MiB inside", "lying.docx",
       [=] { return oh::document_lying(1000, 200 * MiB); }},
      {"entry of 300 MiB declared", "bomb.docx",
       [=] { return oh::document_lying(uint32_t(300 * MiB), 300 * MiB); }},
      {"40 sheets of A1 and XFD500", "wide.xlsx", [] { return oh::sheets_a1_xfd500(40); }},
      {"document of 40 MiB of text", "long.docx", [=] { return oh::document_of_text(40 * MiB); }},
      {"document of 50,000,000 empty elements (200 MiB)", "elements.docx",
       [] { return oh::document_of_elements(50000000); }},
      {"3 sheets of 8,000,000 rows (200 MiB each)", "rows.xlsx",
       [] { return oh::sheets_of_rows(3, 8000000); }},
      {"10,000,000 shared strings (170 MiB)", "strings.xlsx",
       [] { return oh::shared_strings_many(10000000); }},
      {"4 slides of 200 MiB", "slides.pptx", [=] { return oh::slides_large(4, 200 * MiB); }},
      {"4 slides of 200 MiB, extracted", "slides2.pptx",
       [=] { return oh::slides_large(4, 200 * MiB); }, true},
  };
  fmt::print("{:<50} {:>10} {:>10} {:>8}  {}\n", "file", "size", "peak MiB", "seconds", "answer");
  for (const auto& c : cases) {
    fs::path path = dir / c.file;
    uint64_t size = 0;
    {
      // The bytes live only inside this block, so they are freed before the fork.
      std::string bytes = c.make();
      size = bytes.size();
      std::ofstream(path, std::ios::binary) << bytes;
    }
    ::malloc_trim(0);
    // malloc_trim has just returned the freed heap to the system, so the child does not start with
    // the generation buffer resident.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    auto started = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string answer = read_in_child(path, c.extract);
      // Only the first line of the answer is kept, cut to 160 characters, and the child writes it
      // to the pipe before exiting.
      answer = answer.substr(0, answer.find('\n')).substr(0, 160);
      ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[256];
    // The loop reads until end of file, which comes once the child has exited and the parent has
    // closed its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double secs = std::chrono::duration<double>(Clock::now() - started).count();
    // A child that did not exit normally is reported by the number of the signal that ended it.
    if (!WIFEXITED(status)) answer = fmt::format("died with signal {}", WTERMSIG(status));
    fmt::print("{:<50} {:>10} {:>10.1f} {:>8.2f}  {}\n", c.name, size,
               double(usage.ru_maxrss) / 1024.0, secs, answer);
    std::fflush(stdout);
    // Each large file is deleted after its case, so the temporary folder never holds all of them
    // at once.
    fs::remove(path);
  }
  fs::remove_all(dir);
  return 0;
}
