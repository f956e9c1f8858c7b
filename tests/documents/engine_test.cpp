// The PDF engine's host processes: one file that never ends holds up only its own call, and a
// host that does not answer is stopped at its deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "doc_fixture.hpp"
#include "support/time_scale.hpp"

namespace orvu::test {
namespace {

class Engine : public DocTest {
 protected:
  // A named pipe: the engine's open of it waits until someone writes, so a call on it is
  // still running for as long as the test wants.
  fs::path fifo() {
    fs::path p = app() / "stuck.pdf";
    EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  static std::string load(const fs::path& p) {
    std::string why;
    auto engine = documents::EngineSession::bind(why);
    if (!engine) return why;
    try {
      engine->open(p);
      return "opened";
    } catch (const AppError& e) {
      return e.display();
    }
  }
  static void wait_for_hosts_in_use(unsigned n) {
    test::wait_until([n] { return documents::engine_hosts_in_use() == n; },
                     std::chrono::seconds(60));
    ASSERT_EQ(documents::engine_hosts_in_use(), n);
  }
};

TEST_F(Engine, OneStuckFileHoldsUpOnlyItsOwnCall) {
  // The stuck call must outlast the rest of the test however loaded the machine is: a deadline
  // that fired meanwhile would end it, and close the pipe under the write below.
  documents::EngineLimits patient;
  patient.wall_seconds = 3600;
  documents::set_engine_limits_for_testing(patient);
  signal(SIGPIPE, SIG_IGN);
  fs::path stuck = fifo();
  auto pdf = put("fine.pdf", text_pdf({LONG_TEXT, "second"}));
  auto first = std::async(std::launch::async, [&] { return load(stuck); });
  wait_for_hosts_in_use(1);

  json page = ok("pdf_render_page", {{"path", pdf}, {"page", 2}, {"max_width", 100}});
  EXPECT_EQ(page["width"], 100);
  EXPECT_EQ(ok("doc_read_units", {{"path", pdf}})["total_units"], 2);
  // Nobody has written to the pipe yet, so the first call cannot have ended.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  int w = ::open(stuck.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "not a PDF", 9), 9);
  ::close(w);
  EXPECT_EQ(first.get().rfind("Failed to load PDF: ", 0), 0u);
  documents::set_engine_limits_for_testing({});
}

TEST_F(Engine, AHostThatDoesNotAnswerIsStoppedAndReplaced) {
  documents::EngineLimits limits;
  limits.wall_seconds = 1;
  documents::set_engine_limits_for_testing(limits);
  EXPECT_EQ(load(fifo()),
            "Failed to load PDF: the PDF engine did not answer within 1 seconds on this file and "
            "was stopped");
  documents::set_engine_limits_for_testing({});
  auto pdf = put("fine.pdf", text_pdf({LONG_TEXT}));
  EXPECT_EQ(ok("pdf_render_page", {{"path", pdf}, {"page", 1}, {"max_width", 100}})["width"], 100);
}

TEST_F(Engine, AMissingHostIsAnEngineThatIsNotThere) {
  TempDir lonely;
  fs::copy_file(fs::path(engine_dir()) / "liborvu_pdf_engine.so",
                lonely.path() / "liborvu_pdf_engine.so");
  documents::set_engine_folders_for_testing({lonely.path()});
  auto pdf = put("fine.pdf", text_pdf({LONG_TEXT}));
  EXPECT_EQ(err("pdf_render_page", {{"path", pdf}, {"page", 1}}).rfind("pdfium unavailable: ", 0),
            0u);
  // Text still comes, from the object parser.
  EXPECT_EQ(ok("doc_read_units", {{"path", pdf}})["units"][0]["text"], LONG_TEXT);
}

}  // namespace
}  // namespace orvu::test
