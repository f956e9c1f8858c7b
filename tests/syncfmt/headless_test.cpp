// The space-guarded commands end to end through `orvu --headless`, as the page drives them: the
// page names the signed-in person first, then a bundle of that person's space can be written.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;

TEST(HeadlessSync, SignedInPersonCanExportTheirSpace) {
  test::TempDir dir;
  const std::string dest = (dir.path() / "out" / "org-1.zip").string();
  test::HeadlessPage page(dir.path().string());
  EXPECT_EQ(page.call("sync_history", {{"args", {{"org_id", "org-1"}}}})["error"],
            "No one is signed in");
  EXPECT_TRUE(page.call("git_sync_set_context", {{"args", {{"org_id", "org-1"}}}}).contains("ok"));
  const json bundle =
      page.call("sync_export_bundle", {{"args", {{"org_id", "org-1"}, {"dest_path", dest}}}});
  EXPECT_EQ(bundle["ok"]["records"], 0) << bundle.dump();
  EXPECT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(page.call("sync_history", {{"args", {{"org_id", "org-1"}}}})["ok"][0]["kind"],
            "export");
  EXPECT_EQ(page.call("sync_export_bundle",
                      {{"args", {{"org_id", "user-2"}, {"dest_path", dest}}}})["error"],
            "This space is not one of yours.");
}

}  // namespace
}  // namespace orvu::syncfmt
