// The search commands end to end through `orvu --headless`, with the tiny model installed the
// way a user installs the real one (ORVU_MODEL_DIR).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one request line; the command's own arguments sit under args inside the request's args.
std::string line(int id, const std::string& cmd, json args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", {{"args", args}}}}.dump();
}

// Two separate processes share one data folder through XDG_DATA_HOME, so the second one can search
// only if the first one's index stays on disk.
TEST(SearchHeadless, IndexThenSearchByWordsAndMeaning) {
  test::TempDir home;
  const fs::path ws = home.path() / "com.orvu.app" / "workspace" / "org-1";
  fs::create_directories(ws);
  test::write_file(ws / "pump.md", "# Dry pump\nThe dry pump trips on start-up.\n");
  test::write_file(ws / "seal.md", "# Seal\nThe chamber seal leaks.\n");
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_DATA_HOME", home.path().string()},
      {"ORVU_MODEL_DIR", (fs::path(ORVU_TEST_DATA) / "search" / "model").string()}};

  auto first = test::run_headless({line(1, "workspace_index_update", {{"org_id", "org-1"}})}, env);
  // Both markdown files are new and give one chunk each, and nothing is removed.
  EXPECT_EQ(first.reply(1)["ok"], (json{{"files", 2}, {"chunks", 2}, {"removed", 0}}))
      << first.process.err;

  auto second = test::run_headless(
      {line(2, "workspace_search", {{"org_id", "org-1"}, {"query", "pump trips"}}),
       line(3, "ai_embed", {{"texts", {"seal"}}}),
       line(4, "workspace_index_update", {{"org_id", ".."}})},
      env);
  json hits = second.reply(2)["ok"];
  ASSERT_GE(hits.size(), 1u) << second.process.err;
  EXPECT_EQ(hits[0]["path"], "pump.md");
  // The best hit for pump trips is the pump file, reported as matching by words and meaning within
  // its Dry pump heading.
  EXPECT_EQ(hits[0]["reason"], "its words and its meaning match, in \"Dry pump\"");
  EXPECT_EQ(second.reply(3)["ok"]["embeddings"][0].size(), 384u);
  // An org id of .. is answered with Invalid account instead of being indexed.
  EXPECT_EQ(second.reply(4)["error"], "Invalid account");
}

}  // namespace
}  // namespace orvu::search
