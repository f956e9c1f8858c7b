// Path patterns and scopes: the asset protocol's twelve patterns and the file-system scope, on
// real folders with real links.
#include <gtest/gtest.h>

#include <filesystem>

#include "context/description.hpp"
#include "context/path_scope.hpp"
#include "support/temp_dir.hpp"

namespace orvu::context {
namespace {

namespace fs = std::filesystem;

TEST(PathScope, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/a/figures/**", "/a/figures/x.png", true},
      {"/a/figures/**", "/a/figures/b/c/d.png", true},
      {"/a/figures/**", "/a/figures", false},  // the folder itself is not beneath it
      {"/a/figures/**", "/a/figuresX/y", false},
      {"/a/*/figures/**", "/a/one/figures/p.png", true},
      {"/a/*/figures/**", "/a/one/two/figures/p.png", false},  // "*" is one name
      {"/a/**/z", "/a/z", true},
      {"/a/**/z", "/a/b/c/z", true},
      {"/a/*.png", "/a/.hidden.png", true},
      {"/a/?.png", "/a/b.png", true},
      {"/a/?.png", "/a/bb.png", false},
      {"/a/b", "/a/B", false},  // letter case counts
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match_path(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(PathScope, LabelsMatchWholeAndCaseSensitive) {
  EXPECT_TRUE(glob_match_label("main", "main"));
  EXPECT_FALSE(glob_match_label("main", "Main"));
  EXPECT_FALSE(glob_match_label("main", "main2"));
  EXPECT_FALSE(glob_match_label("main", "xmain"));
  // A trailing "*" in a label pattern matches the rest of the label.
  EXPECT_TRUE(glob_match_label("python-run-*", "python-run-12"));
}

// ".", "..", doubled slashes and a trailing slash collapse. A ".." above the root is refused
// rather than clamped, and relative or empty input is refused as well.
TEST(PathScope, NormalisesAbsolutePathsOnly) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a//b/./c/", "/a/b/c"},  {"/", "/"},       {"/a/..", "/"},
      {"/..", nullptr},      {"/a/../../etc", nullptr}, {"a/b", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_absolute(c.in);
    if (c.out == nullptr)
      EXPECT_FALSE(got) << c.in;
    else
      EXPECT_EQ(got.value_or("<none>").string(), c.out) << c.in;
  }
}

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "com.orvu.app";
    for (auto sub : {"figures/d1/d2", "workspace/a/b/c", "documents", "instances/x/figures"})
      fs::create_directories(app / sub);
    // "outside" is a sibling of the data folder, which gives links and ".." somewhere real to
    // escape to.
    fs::create_directories(dir.path() / "outside");
    test::write_file(dir.path() / "outside" / "secret.txt", "secret");
    test::write_file(app / "orvu.db", "db");
    test::write_file(app / "figures" / "d1" / "d2" / "fig.png", "png");
    test::write_file(app / "workspace" / "a" / "b" / "c" / "deep.png", "png");
  }
  bool allows(const fs::path& p) { return scope.allows(p, app); }

  test::TempDir dir;
  fs::path app;
  AssetScope scope = build_app_description().asset_scope;
};

TEST_F(AssetScopeTest, ServesTheScopeFoldersOnly) {
  EXPECT_TRUE(allows(app / "figures/d1/d2/fig.png"));
  EXPECT_TRUE(allows(app / "workspace/a/b/c/deep.png"));
  EXPECT_TRUE(allows(app / "documents/new.pdf"));  // need not exist yet
  EXPECT_TRUE(allows(app / "html-preview/p.html"));
  EXPECT_TRUE(allows(app / "photo-staging/s/1.jpg"));
  EXPECT_TRUE(allows(app / "instances/x/figures/f.png"));
  EXPECT_FALSE(allows(app / "instances/x/y/figures/f.png"));
  EXPECT_FALSE(allows(app / "orvu.db"));
  EXPECT_FALSE(allows(app / "sync/machine.json"));
  EXPECT_FALSE(allows(app / "figures"));
  EXPECT_FALSE(allows(dir.path() / "outside/secret.txt"));
  EXPECT_FALSE(allows("figures/x.png"));
}

TEST_F(AssetScopeTest, DotDotCannotClimbOut) {
  EXPECT_FALSE(allows(app / "workspace/../orvu.db"));
  EXPECT_FALSE(allows(app / "workspace/a/../../../outside/secret.txt"));
  EXPECT_TRUE(allows(app / "workspace/a/../a/b/c/deep.png"));
}

// A link's target must itself be in scope. A dangling link is refused even though a plain missing
// file is allowed at 482. documents/inside is accepted because it leads into workspace, which is
// also in scope.
TEST_F(AssetScopeTest, LinksThatLeadOutAreRefused) {
  fs::create_directory_symlink(dir.path() / "outside", app / "workspace" / "escape");
  fs::create_symlink(app / "orvu.db", app / "figures" / "db.png");
  fs::create_symlink("../../outside/nothing-yet.txt", app / "workspace" / "dangling.txt");
  fs::create_directory_symlink(app / "workspace" / "a", app / "documents" / "inside");
  EXPECT_FALSE(allows(app / "workspace/escape/secret.txt"));
  EXPECT_FALSE(allows(app / "figures/db.png"));
  EXPECT_FALSE(allows(app / "workspace/dangling.txt"));
  // A link that stays inside the scope is fine.
  EXPECT_TRUE(allows(app / "documents/inside/b/c/deep.png"));
}

// The data folder may itself be a link: with the linked path given as the base, the figure is
// still allowed and the database still refused.
TEST_F(AssetScopeTest, DataFolderBehindALinkStillWorks) {
  fs::create_directory_symlink(app, dir.path() / "linked-app");
  auto linked = dir.path() / "linked-app";
  EXPECT_TRUE(scope.allows(linked / "figures/d1/d2/fig.png", linked));
  EXPECT_FALSE(scope.allows(linked / "orvu.db", linked));
}

// The folder name is taken literally when $APPDATA is substituted. Its "*", "?" and "[x]" are not
// wildcards, so the sibling "weXrdY[x]", which a glob would match, is refused.
TEST(PathScope, AppDataWithWildcardCharactersIsLiteral) {
  test::TempDir dir;
  fs::path app = dir.path() / "we*rd?[x]";
  fs::create_directories(app / "figures");
  fs::create_directories(dir.path() / "weXrdY[x]" / "figures");
  PathScope scope({"$APPDATA/figures/**"}, {}, app);
  EXPECT_TRUE(scope.allows(app / "figures" / "a.png"));
  EXPECT_FALSE(scope.allows(dir.path() / "weXrdY[x]" / "figures" / "a.png"));
}

TEST(PathScope, DenyPatternsWin) {
  test::TempDir dir;
  PathScope scope({"$APPDATA", "$APPDATA/**"}, {"$APPDATA/secrets/**"}, dir.path());
  EXPECT_TRUE(scope.allows(dir.path()));
  EXPECT_TRUE(scope.allows(dir.path() / "a.txt"));
  EXPECT_FALSE(scope.allows(dir.path() / "secrets" / "k"));
}

}  // namespace
}  // namespace orvu::context
