// The embedded front end: the page's built files, each one Brotli stream in a static table made
// at build time (tools/embed_assets), and how a request of the page scheme is answered.
//
// Page scheme "orvu-app": orvu-app://localhost/index.html is the start page; the shell hands
// serve_page() the URI's path ("/index.html"), without query or fragment. A missing path falls
// back to path + ".html", path + "/index.html", then "/index.html", so the page's own routes
// land on the start page. HTML answers carry the Content-Security-Policy with the hashes of
// the embedded scripts added to `script-src`.
//
// Asset scheme "asset": asset://localhost/<percent-encoded absolute path> serves a local file
// inside the asset scope of the description (serve_asset_file); anything else is refused.
//
// Thread safety: the tables are constant; every lookup decodes into its own buffer and may run
// on any thread at once.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu::context {

struct SecurityPolicy;
struct AssetScope;

struct EmbeddedAsset {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // one complete Brotli stream of the file
};

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view source;  // "'sha256-<base64>'"
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const CspHash> hashes;
};

class AssetRecord {
 public:
  AssetRecord() = default;
  // Assets sorted by path; script hashes in the order of their paths compared in upper case.
  AssetRecord(std::span<const EmbeddedAsset> assets, std::span<const CspHash> script_hashes,
              std::span<const PageHashes> pages);

  // The table the build embedded from the front end's output folder.
  static AssetRecord embedded();

  void prepare() const {}
  // The decoded bytes of the exact path (case-sensitive); nullopt when absent or undecodable.
  std::optional<std::string> get(std::string_view path) const;
  // Every entry with its stored (compressed) bytes.
  std::span<const EmbeddedAsset> list() const { return assets_; }
  // The script hashes plus the page's own (none for a page without inline scripts).
  std::vector<CspHash> policy_hashes(std::string_view page) const;
  bool contains(std::string_view path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  std::span<const EmbeddedAsset> assets_;
  std::span<const CspHash> script_hashes_;
  std::span<const PageHashes> pages_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AssetResponse {
  int status = 200;           // 200, 403 (outside the scope) or 404
  std::string resolved_path;  // the entry or file served
  std::string mime;
  std::string body;
  Headers headers;  // Content-Type always; Content-Security-Policy for HTML
};

// MIME type by file extension ("text/html", "text/javascript", "font/woff2", ...).
std::string_view mime_type(std::string_view path);

// An answer of the page scheme, with the fallbacks above.
AssetResponse serve_page(const AssetRecord& assets, const SecurityPolicy& csp,
                         std::string_view path);

// An answer of the asset scheme: uri_path is the percent-encoded absolute file path as it
// stands in the URI. 403 outside the scope (after normalising and following links), 404 when
// the file cannot be read.
AssetResponse serve_asset_file(const AssetScope& scope, const std::filesystem::path& app_data,
                               std::string_view uri_path);

// "%2F" and friends decoded; nullopt on a malformed escape or a NUL, encoded or not.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace orvu::context
