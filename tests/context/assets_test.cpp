// The embedded assets: lookups, the page scheme's fallbacks and policy header, the script
// hashes (of the embedded build and of the embedder run on a fixture), the asset scheme.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>

#include "context/assets.hpp"
#include "context/description.hpp"
#include "core/text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::context {
namespace {

namespace fs = std::filesystem;

// Compresses test bodies the way the record stores them. EXPECT_TRUE records a failed encode but
// still returns whatever was written, so a failure shows up as this check and not as a crash.
std::string brotli(const std::string& data) {
  // Brotli uses size both ways: it goes in as the buffer's capacity and comes out as the number of
  // bytes written, which the resize below trims to.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  // Quality 5 is arbitrary here, because any valid Brotli stream decodes the same way.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Builds a CSP hash source exactly as the record reports it: a quote, "sha256-", the base64 of the
// 32-byte digest and a closing quote. Tests compare these strings verbatim.
std::string sha256_source(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  // EVP_Digest writes the digest length into n, which is 32 for SHA-256. The nullptr asks for the
  // default implementation.
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return "'sha256-" + core::base64_encode(std::string(reinterpret_cast<char*>(d), n)) + "'";
}

// Returns the first header whose name matches exactly, with letter case counting. It returns an
// empty string when there is none, so the tests read "empty" as "header absent".
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// A small record made here, so the fallbacks can be seen on known files.
class AssetRecordTest : public ::testing::Test {
 protected:
  // The constructor body runs after every member initialiser, so index and script already hold
  // their text here even though they are declared below. The five entries are given in path order,
  // and the test at 73 relies on main.js coming first in list().
  AssetRecordTest() {
    index_c = brotli(index);
    script_c = brotli(script);
    docs_c = brotli("<p>docs</p>");
    nested_c = brotli("<p>guide</p>");
    // /broken.css is stored but cannot be decoded. It serves both the get() refusal and the
    // page-scheme fallback to the start page.
    assets = {EmbeddedAsset{"/assets/main.js", script_c}, EmbeddedAsset{"/broken.css", "\x01\x02"},
              EmbeddedAsset{"/docs.html", docs_c}, EmbeddedAsset{"/guide/index.html", nested_c},
              EmbeddedAsset{"/index.html", index_c}};
    // Record-wide script hashes go into every HTML page's policy. page_hashes are tied to
    // /index.html alone through PageHashes, so the two sets can be told apart in the served
    // header.
    hashes = {CspHash{CspHash::Kind::Script, "'sha256-SCRIPT'"}};
    page_hashes = {CspHash{CspHash::Kind::Script, "'sha256-INLINE'"}};
    pages = {PageHashes{"/index.html", page_hashes}};
    record = AssetRecord(assets, hashes, pages);
  }

  std::string index = "<!doctype html><title>Orvu</title>";
  std::string script = "console.log('x')";
  std::string index_c, script_c, docs_c, nested_c;
  std::vector<EmbeddedAsset> assets;
  std::vector<CspHash> hashes, page_hashes;
  std::vector<PageHashes> pages;
  AssetRecord record;
  // Taken from the built-in description, so the policy expectations follow the application's real
  // policy text.
  SecurityPolicy csp = build_app_description().csp;
};

// get() needs the exact, case-sensitive stored path with its leading slash, and it decodes on each
// call. list() reports all five stored entries, the undecodable one included.
TEST_F(AssetRecordTest, GetDecodesExactPathsOnly) {
  EXPECT_EQ(record.get("/index.html"), index);
  EXPECT_EQ(record.get("/assets/main.js"), script);
  EXPECT_FALSE(record.get("/INDEX.html"));
  EXPECT_FALSE(record.get("index.html"));
  EXPECT_FALSE(record.get("/broken.css"));  // present, but not a Brotli stream
  EXPECT_EQ(record.list().size(), 5u);
  EXPECT_EQ(record.list()[0].brotli, script_c);  // stored bytes, not decoded
}

// Every request answers 200. A path is tried as given, then with ".html" appended ("/docs" becomes
// "/docs.html"), then as a folder's index ("/guide" becomes "/guide/index.html"). Anything else,
// including an upper-case name, a missing script and an entry that cannot be decoded, gets the
// start page.
TEST_F(AssetRecordTest, PageSchemeFallbacks) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/assets/main.js", "/assets/main.js", "text/javascript"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/assets/missing-abc123.js", "/index.html", "text/html"},  // the start page, no error
      {"/settings/profile", "/index.html", "text/html"},
      {"/broken.css", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    AssetResponse r = serve_page(record, csp, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.resolved_path, c.served) << c.request;
    EXPECT_EQ(r.mime, c.mime) << c.request;
    EXPECT_EQ(header(r, "Content-Type"), c.mime) << c.request;
    // Only responses with the text/html type carry a policy header, so the script at
    // /assets/main.js is served without one.
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), std::string(c.mime) != "text/html")
        << c.request;
  }
}

TEST_F(AssetRecordTest, HtmlCarriesThePolicyWithScriptAndPageHashes) {
  AssetResponse r = serve_page(record, csp, "/index.html");
  // The record-wide hashes come first and the page's own inline hashes follow, in that order.
  EXPECT_EQ(header(r, "Content-Security-Policy"),
            csp.text_with_script_sources({"'sha256-SCRIPT'", "'sha256-INLINE'"}));
  // Another page gets the script hashes only.
  AssetResponse docs = serve_page(record, csp, "/docs.html");
  // /docs.html has no PageHashes entry, so it gets the record-wide hashes alone.
  EXPECT_EQ(header(docs, "Content-Security-Policy"),
            csp.text_with_script_sources({"'sha256-SCRIPT'"}));
  // A non-page path answers with the record-wide hashes only.
  auto for_script = record.policy_hashes("/assets/main.js");
  ASSERT_EQ(for_script.size(), 1u);
  EXPECT_EQ(for_script[0].source, "'sha256-SCRIPT'");
}

// With no entries there is no start page to fall back on, so the page scheme answers 404 instead
// of 200.
TEST(AssetRecord, EmptyRecordAnswersNotFound) {
  AssetRecord empty;
  AssetResponse r = serve_page(empty, build_app_description().csp, "/index.html");
  EXPECT_EQ(r.status, 404);
}

TEST(EmbeddedAssets, TheBuiltPageAndItsScriptHashes) {
  AssetRecord record = AssetRecord::embedded();
  auto index = record.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Orvu</title>"), std::string::npos);

  // Every listed path must start with "/" and decode. The .js paths are collected to rebuild the
  // order the embedder wrote the hashes in.
  std::vector<std::string> scripts;
  for (const auto& a : record.list()) {
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
    EXPECT_TRUE(record.get(a.path)) << a.path;
    if (a.path.ends_with(".js")) scripts.emplace_back(a.path);
  }
  ASSERT_FALSE(scripts.empty());
  // The arguments are taken by value, so upper-casing the copies leaves the vector's paths
  // untouched. The order is case-insensitive: "/b.js" and "/sub/A.js" compare as "/B.JS" before
  // "/SUB/A.JS".
  std::sort(scripts.begin(), scripts.end(), [](std::string a, std::string b) {
    for (auto* s : {&a, &b})
      for (char& c : *s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return a < b;
  });
  // The size check shows that this path has no page hashes of its own, so the answer holds one
  // hash per script and nothing else.
  auto hashes = record.policy_hashes("/app.js");
  ASSERT_EQ(hashes.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(hashes[i].source, sha256_source(*record.get(scripts[i]))) << scripts[i];
    // 53 = 1 quote + 7 for "sha256-" + 44 base64 characters for 32 bytes + 1 quote.
    EXPECT_EQ(hashes[i].source.size(), 53u);
  }
  // Each hash is of the file as served, not of what is stored.
  const EmbeddedAsset* stored = nullptr;
  for (const auto& a : record.list())
    if (a.path == scripts[0]) stored = &a;
  // Hashing the compressed bytes must give a different source, which shows that the digest was
  // taken after decoding.
  EXPECT_NE(hashes[0].source, sha256_source(std::string(stored->brotli)));

  AssetResponse r = serve_page(record, build_app_description().csp, "/index.html");
  std::string policy = header(r, "Content-Security-Policy");
  // The first script hash sits directly after script-src's 'self'.
  EXPECT_NE(policy.find("script-src 'self' " + std::string(hashes[0].source)), std::string::npos);
}

// The build-time tool on a fixture folder: the hashes it writes, the inline-script hashes of
// pages, and paths that become keys.
TEST(EmbedAssetsTool, WritesTheTableAndTheHashes) {
  // The tool is looked for in the same folder as ORVU_BINARY.
  fs::path tool = fs::path(ORVU_BINARY).parent_path() / "embed_assets";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  test::TempDir dir;
  fs::path in = dir.path() / "dist";
  // The module script has a src and no body, so only the upper-case inline <SCRIPT> contributes a
  // page hash. The check at 194 shows that tag case is ignored.
  const std::string inline_body = "window.x = 1;";
  test::write_file(in / "index.html",
                   "<html><script type=\"module\" src=\"/b.js\"></script>"
                   "<SCRIPT>" +
                       inline_body + "</SCRIPT></html>");
  test::write_file(in / "b.js", "export const b = 2;");
  test::write_file(in / "sub" / "A.js", "export const a = 1;");
  // The length 6 is passed explicitly because the leading NUL would otherwise end the string.
  // These are bytes that need escaping in generated source, and the run must still succeed with
  // them.
  test::write_file(in / "sub" / "data.bin", std::string("\0\x01\"\\?\xff", 6));
  fs::path out = dir.path() / "assets.cpp";
  // The arguments are the command line, empty standard input, no extra environment and a 30-second
  // limit.
  auto r = test::run_process({tool.string(), in.string(), out.string()}, "", {},
                             std::chrono::seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = test::read_file(out);
  // Each path appears quoted as a table key, and sub/A.js keeps both its letter case and its
  // forward slash.
  for (const char* path : {"\"/index.html\"", "\"/b.js\"", "\"/sub/A.js\"", "\"/sub/data.bin\""})
    EXPECT_NE(text.find(path), std::string::npos) << path;
  // Script hashes in upper-case path order: "/B.JS" before "/SUB/A.JS".
  std::string b = sha256_source("export const b = 2;"), a = sha256_source("export const a = 1;");
  size_t pos_b = text.find(b), pos_a = text.find(a);
  ASSERT_NE(pos_b, std::string::npos);
  ASSERT_NE(pos_a, std::string::npos);
  EXPECT_LT(pos_b, pos_a);
  EXPECT_NE(text.find(sha256_source(inline_body)), std::string::npos);
  // A second run over the same files leaves the output alone.
  auto before = fs::last_write_time(out);
  ASSERT_EQ(test::run_process({tool.string(), in.string(), out.string()}, "").exit_code, 0);
  EXPECT_EQ(fs::last_write_time(out), before);
}

// The data folder is named after the identifier, and the figure sits under a folder whose name
// contains a space.
class AssetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "com.orvu.app";
    test::write_file(app / "figures" / "a b" / "fig.png", "PNG");
    test::write_file(app / "orvu.db", "DB");
  }
  test::TempDir dir;
  fs::path app;
  AssetScope scope = build_app_description().asset_scope;
};

TEST_F(AssetFileTest, ServesScopeFilesAndRefusesTheRest) {
  std::string fig = (app / "figures" / "a b" / "fig.png").string();
  std::string encoded;
  // Every '/' and space is percent-encoded, so "/t/a b/f.png" becomes "%2Ft%2Fa%20b%2Ff.png". A
  // leading "/" is then prefixed at 219.
  for (char c : fig)
    encoded += c == '/' ? std::string("%2F") : c == ' ' ? "%20" : std::string(1, c);

  AssetResponse whole = serve_asset_file(scope, app, "/" + encoded);  // as the page encodes it
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "PNG");
  EXPECT_EQ(whole.mime, "image/png");

  // Only the space is encoded here and the slashes stay literal. This form must decode to the same
  // file.
  std::string names_only = fig;
  names_only.replace(names_only.find("a b"), 3, "a%20b");
  EXPECT_EQ(serve_asset_file(scope, app, names_only).status, 200);

  // orvu.db lies under the data folder but matches no allow pattern, so it is refused.
  EXPECT_EQ(serve_asset_file(scope, app, (app / "orvu.db").string()).status, 403);
  // The ".." resolves to orvu.db before the scope check, so it is refused like the direct path.
  EXPECT_EQ(serve_asset_file(scope, app, (app / "figures/../orvu.db").string()).status, 403);
  // Encoded dots are decoded first and then normalised, so they cannot slip past the check.
  EXPECT_EQ(serve_asset_file(scope, app, (app / "figures/%2E%2E/orvu.db").string()).status, 403);
  EXPECT_EQ(serve_asset_file(scope, app, "/etc/passwd").status, 403);
  // A path inside the scope that does not exist answers 404 rather than 403.
  EXPECT_EQ(serve_asset_file(scope, app, (app / "figures/missing.png").string()).status, 404);
  // An encoded NUL fails decoding, and the request is refused with 403.
  EXPECT_EQ(serve_asset_file(scope, app, (app / "figures/%00x").string()).status, 403);
}

// Both upper-case and lower-case hex are accepted, and multi-byte UTF-8 passes through as raw
// bytes. A truncated escape, non-hex digits and a NUL each give an empty optional.
TEST(PercentDecode, Cases) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("%00"));
}

}  // namespace
}  // namespace orvu::context
