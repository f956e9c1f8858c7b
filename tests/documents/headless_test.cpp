// End to end through `orvu --headless`, as the page calls: the program finds the PDF engine
// beside itself.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"

namespace orvu::test {
namespace {

// The program finds its app data at XDG_DATA_HOME/com.orvu.app; each input line carries an id, a
// command and a nested args object, and s.reply(id) picks out that command's answer.
TEST(DocumentsHeadless, ReadsAndRendersAPdfWithTheEngineBesideTheProgram) {
  TempDir home;
  fs::path app = home.path() / "com.orvu.app";
  write_file(app / "docs" / "m.pdf", text_pdf({"Hello", LONG_TEXT}));
  std::string path = (app / "docs" / "m.pdf").string();
  auto line = [&](int id, const std::string& cmd, json a) {
    return json{{"id", id}, {"cmd", cmd}, {"args", {{"args", a}}}}.dump();
  };
  auto s = run_headless(
      {line(1, "doc_read_units", {{"path", path}}),
       line(2, "render_doc_image", {{"path", path}, {"image_ref", "page:1"}, {"max_width", 200}}),
       line(3, "file_hash", {{"path", path}})},
      {{"XDG_DATA_HOME", home.path().string()}, {"HOME", home.path().string()}},
      std::chrono::seconds(30));
  json units = s.reply(1);
  ASSERT_TRUE(units.contains("ok")) << units.dump() << s.process.err;
  // Page 1's short "Hello" comes with a rendered page picture, while the long text stands alone.
  EXPECT_EQ(units["ok"]["units"][0]["image_refs"], json({"page:1"}))
      << "pictures come from the engine";
  EXPECT_EQ(units["ok"]["units"][1]["text"], LONG_TEXT);
  json img = s.reply(2);
  ASSERT_TRUE(img.contains("ok")) << img.dump();
  EXPECT_EQ(img["ok"]["width"], 200);
  // Rendering the 612 x 792 page at width 200 gives 792 * 200 / 612 = 258.8, which rounds to 259.
  EXPECT_EQ(img["ok"]["height"], 259);
  EXPECT_EQ(s.reply(3)["ok"]["size"], read_file(app / "docs" / "m.pdf").size());
}

}  // namespace
}  // namespace orvu::test
