// The built-in application description: the policy text, the window, the version rules, the
// updater key.
#include <gtest/gtest.h>

#include "context/description.hpp"
#include "core/text.hpp"
#include "shell/plugins/minisign.hpp"

namespace orvu::context {
namespace {

// The exact text pins both the order of the directives and their spacing.
TEST(Description, PolicyTextIsExact) {
  AppDescription d = build_app_description();
  EXPECT_EQ(d.csp.text(),
            "default-src 'self'; "
            "script-src 'self'; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' data: https://fonts.gstatic.com; "
            "img-src 'self' data: blob: asset: asset://localhost https://*.orvu.app; "
            "connect-src 'self' blob: ipc: ipc://localhost https://*.orvu.app wss://*.orvu.app; "
            "media-src 'self' asset: asset://localhost; "
            "frame-src 'self' asset: asset://localhost; "
            "object-src 'none'; "
            "base-uri 'none'; "
            "frame-ancestors 'none'");
  // Hashes go right after script-src's 'self'; nothing else moves.
  std::string with = d.csp.text_with_script_sources({"'sha256-a'", "'sha256-b'"});
  EXPECT_NE(with.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' "
                      "'unsafe-inline' https://fonts.googleapis.com;"),
            std::string::npos)
      << with;
  // The length grows only by the added sources: 11 characters for " 'sha256-a'" plus 11 for the
  // second one, 22 in all. This shows that no other directive changed.
  EXPECT_EQ(with.size(), d.csp.text().size() + std::string(" 'sha256-a' 'sha256-b'").size());
}

TEST(Description, IdentityWindowAndPlugins) {
  AppDescription d = build_app_description();
  EXPECT_EQ(d.product_name, "Orvu");
  EXPECT_EQ(d.version.text(), "0.3.2");
  EXPECT_EQ(d.identifier, "com.orvu.app");
  EXPECT_EQ(d.icon_rgba.size(), 4096u);

  ASSERT_EQ(d.windows.size(), 1u);
  const WindowConfig* w = d.window("main");
  ASSERT_NE(w, nullptr);
  // Window labels are looked up exactly, so "Main" misses.
  EXPECT_EQ(d.window("Main"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "");
  EXPECT_EQ(w->size.width, 1440);
  EXPECT_EQ(w->size.height, 900);
  ASSERT_TRUE(w->min_size);
  EXPECT_EQ(w->min_size->width, 900);
  EXPECT_EQ(w->min_size->height, 600);
  // No maximum size is set, so max_size is an empty optional.
  EXPECT_FALSE(w->max_size);
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->file_drop_handler);
  EXPECT_FALSE(w->incognito);

  EXPECT_EQ(d.deep_link.schemes, std::vector<std::string>{"orvu"});
  ASSERT_EQ(d.updater.endpoints.size(), 1u);
  // Only the scheme and the path suffix of the single endpoint are checked.
  EXPECT_TRUE(d.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(
      d.updater.endpoints[0].ends_with("/storage/v1/object/public/releases/desktop/latest.json"));
  // This count matches the allow patterns exercised in path_scope_test.cpp.
  EXPECT_EQ(d.asset_scope.allow.size(), 12u);
  EXPECT_TRUE(d.asset_scope.deny.empty());
}

TEST(Description, UpdaterKeyIsAMinisignPublicKeyFile) {
  AppDescription d = build_app_description();
  // The key is stored as the base64 of the whole key file, comment line included.
  EXPECT_EQ(d.updater.pubkey.size(), 152u);
  auto file = core::base64_decode(d.updater.pubkey);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  // The decoded file must also contain the key id printed in hex from the parsed key, which ties
  // the comment line to the key line.
  auto key = shell::plugins::parse_minisign_public_key(d.updater.pubkey);
  // The comment names the same key id as the key line holds.
  EXPECT_NE(file->find(shell::plugins::key_id_hex(key.key_id)), std::string::npos);
}

// Parts compare as numbers (0.3.2 < 0.3.10), and a leading "v" is accepted. A pre-release sorts
// below its release, and numeric identifiers sort below alphanumeric ones. When one pre-release is
// a prefix of the other, the shorter sorts lower. Build metadata is ignored.
TEST(Description, VersionsParseAndOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"0.3.2", "0.3.2", 0},
      {"0.3.2", "0.3.10", -1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"v0.3.3", "0.3.2", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare(*a, *b);
    // (got > 0) - (got < 0) maps any result to -1, 0 or 1, so compare may return a value of any
    // size.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // Refused inputs: the wrong number of parts, a leading zero, a non-numeric part, an empty
  // pre-release and a leading '-'.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "-1.2.3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

}  // namespace
}  // namespace orvu::context
