/*
 * Answers the shell's two schemes from embedded data and local files. AssetRecord views build-time
 * tables: a path-sorted list of Brotli entries searched by binary search, plus global and per-page
 * script hashes. serve_page tries a fixed list of fallback paths, decodes the first readable entry
 * and, for HTML, adds a policy carrying that page's script hashes. serve_asset_file decodes the
 * URI path, checks it against the asset scope, normalises it and reads the file from disk.
 * refused() builds every 403 and 404 answer.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "context/description.hpp"
#include "context/internal/embedded_assets.hpp"
#include "context/path_scope.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace orvu::context {

namespace {

constexpr size_t WORK_BUFFER = 4096;

// Streams the entry through a 4 KiB buffer, appending each filled chunk until the decoder reports
// success. Leftover input after success gives nullopt, as do decoder errors and a truncated
// stream, where the decoder asks for more input after all of it was given.
std::optional<std::string> brotli_decode(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t avail_in = stored.size();
  uint8_t buffer[WORK_BUFFER];
  while (true) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not one stream.
      return avail_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends early
  }
}

// Returns the text after the last dot of the last path component: "/x.tar.gz" gives "gz", while
// "/a.b/file" gives empty because the dot comes before the slash.
std::string_view extension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

bool is_html(std::string_view path) {
  return mime_type(path) == "text/html";
}

// Every refusal is plain text with only a Content-Type header; any status other than 403 gets the
// "not found" body.
AssetResponse refused(int status, std::string path) {
  AssetResponse r;
  r.status = status;
  r.resolved_path = std::move(path);
  r.mime = "text/plain";
  r.body = status == 403 ? "forbidden" : "not found";
  r.headers = {{"Content-Type", r.mime}};
  return r;
}

}  // namespace

AssetRecord::AssetRecord(std::span<const EmbeddedAsset> assets,
                         std::span<const CspHash> script_hashes, std::span<const PageHashes> pages)
    : assets_(assets), script_hashes_(script_hashes), pages_(pages) {
  // find() relies on this order for its binary search; an unsorted table would make lookups miss
  // entries that exist.
  ORVU_ASSERT(std::is_sorted(assets_.begin(), assets_.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

AssetRecord AssetRecord::embedded() {
  return AssetRecord(generated::embedded_assets(), generated::embedded_script_hashes(),
                     generated::embedded_page_hashes());
}

const EmbeddedAsset* AssetRecord::find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

bool AssetRecord::contains(std::string_view path) const {
  return find(path) != nullptr;
}

std::optional<std::string> AssetRecord::get(std::string_view path) const {
  const EmbeddedAsset* a = find(path);
  if (a == nullptr) return std::nullopt;
  return brotli_decode(a->brotli);
}

// The global script hashes come first, then the hashes of every page entry whose path equals page
// exactly.
std::vector<CspHash> AssetRecord::policy_hashes(std::string_view page) const {
  std::vector<CspHash> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& p : pages_)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::string_view mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> TYPES[] = {
      {"html", "text/html"},       {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},        {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},      {"avif", "image/avif"},     {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},     {"woff", "font/woff"},      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},         {"otf", "font/otf"},        {"wasm", "application/wasm"},
      {"txt", "text/plain"},       {"md", "text/markdown"},    {"csv", "text/csv"},
      {"xml", "application/xml"},  {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"mp4", "video/mp4"},        {"webm", "video/webm"},     {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
  };
  // Lower-casing maps "/INDEX.HTML" to text/html; an unknown or missing extension falls through to
  // the generic binary type.
  const std::string ext = core::ascii_lower(extension(path));
  for (const auto& [e, t] : TYPES)
    if (e == ext) return t;
  return "application/octet-stream";
}

AssetResponse serve_page(const AssetRecord& assets, const SecurityPolicy& csp,
                         std::string_view path) {
  std::string request(path);
  // For "/settings" the tries are "/settings", "/settings.html", "/settings/index.html", then
  // "/index.html"; an entry that is present but cannot be decoded is skipped like a missing one.
  const std::string candidates[] = {request, request + ".html", request + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    if (!assets.contains(candidate)) continue;
    auto body = assets.get(candidate);
    if (!body) continue;
    AssetResponse r;
    r.resolved_path = candidate;
    r.mime = std::string(mime_type(candidate));
    r.body = std::move(*body);
    r.headers.emplace_back("Content-Type", r.mime);
    if (is_html(candidate)) {
      std::vector<std::string> sources;
      // Hashes come from the candidate actually served, so a route that fell back gets the start
      // page's hashes; style hashes and empty sources are left out.
      for (const auto& h : assets.policy_hashes(candidate))
        if (h.kind == CspHash::Kind::Script && !h.source.empty()) sources.emplace_back(h.source);
      r.headers.emplace_back("Content-Security-Policy", csp.text_with_script_sources(sources));
    }
    return r;
  }
  // Reached only when even "/index.html" is absent or cannot be decoded; resolved_path then holds
  // the path as requested.
  return refused(404, request);
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto out = core::url::percent_decode_strict(text);
  // A NUL would end the path early wherever it reaches the system.
  if (out && out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

AssetResponse serve_asset_file(const AssetScope& scope, const std::filesystem::path& app_data,
                               std::string_view uri_path) {
  // Order of refusals: an undecodable or relative path, or a scope miss, gives 403; a path that
  // does not normalise, is not a regular file or cannot be read gives 404.
  auto decoded = percent_decode(uri_path);
  // The page may encode the whole path ("/%2Fhome%2F...") or only its names ("/home/...").
  if (!decoded || decoded->empty() || (*decoded)[0] != '/')
    return refused(403, decoded.value_or(std::string(uri_path)));
  std::filesystem::path file(*decoded);
  if (!scope.allows(file, app_data)) return refused(403, *decoded);
  auto normalized = normalize_absolute(file);
  std::error_code ec;
  // A filesystem error during the type check lands in ec and counts as not a regular file, so the
  // answer is 404 instead of a thrown exception.
  if (!normalized || !std::filesystem::is_regular_file(*normalized, ec))
    return refused(404, *decoded);
  std::optional<std::string> body = core::read_file_if(*normalized);
  if (!body) return refused(404, *decoded);
  AssetResponse r;
  // The answer's name and MIME type come from the normalised path, not from the text of the URI.
  r.resolved_path = normalized->string();
  r.mime = std::string(mime_type(r.resolved_path));
  r.body = std::move(*body);
  r.headers.emplace_back("Content-Type", r.mime);
  return r;
}

}  // namespace orvu::context
