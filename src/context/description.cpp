/*
 * Builds the fixed application description and holds the logic behind its types: version parsing
 * and ordering, rendering the security policy, and the asset-scope check. build_app_description
 * assembles the record from anonymous-namespace helpers that build the policy, the asset scope and
 * a drawn window icon; the host, endpoint and key constants feed those helpers. SemVer::parse and
 * compare share parse_number, which accepts only canonical decimal text, so "01" fails as a
 * version part and ranks as alphanumeric in a pre-release.
 */
#include "context/description.hpp"

#include <charconv>
#include <cmath>

#include "context/path_scope.hpp"
#include "core/app_data.hpp"

namespace orvu::context {

namespace {

// Hosts behind the policy and the updater. Fonts come from the public web-font service; the
// back end and the release storage are the maker's.
constexpr const char* FONT_CSS_ORIGIN = "https://fonts.googleapis.com";
constexpr const char* FONT_FILE_ORIGIN = "https://fonts.gstatic.com";
constexpr const char* BACKEND_HTTPS = "https://*.orvu.app";
constexpr const char* BACKEND_WSS = "wss://*.orvu.app";
constexpr const char* UPDATE_ENDPOINT =
    "https://storage.orvu.app/storage/v1/object/public/releases/desktop/latest.json";

// The release key's public half (minisign format, base64 of the key file). Its private half is
// kept off the repository by whoever signs releases.
constexpr const char* UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0ZBRDlENTg0RTlDMDgwQQpSV1FLQ0p4T1dKMnRm"
    "Ly96Z2QwMmdVbWJyQ1NRZ2lUQ25Fa2dORmxNa2xBNm5RU0Q4U3NuaTVPSAo=";

// The asset and IPC origins are listed beside their bare scheme sources; script-src holds only
// 'self' here, and serve_page splices per-page hashes in after it.
SecurityPolicy build_policy() {
  std::string asset(ASSET_ORIGIN), ipc(IPC_ORIGIN);
  return SecurityPolicy{{
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'", FONT_CSS_ORIGIN}},
      {"font-src", {"'self'", "data:", FONT_FILE_ORIGIN}},
      {"img-src", {"'self'", "data:", "blob:", "asset:", asset, BACKEND_HTTPS}},
      {"connect-src", {"'self'", "blob:", "ipc:", ipc, BACKEND_HTTPS, BACKEND_WSS}},
      {"media-src", {"'self'", "asset:", asset}},
      {"frame-src", {"'self'", "asset:", asset}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  }};
}

// Each pattern is rooted at $APPDATA, which AssetScope::allows resolves against the app_data it is
// given; the deny list is left empty.
AssetScope build_asset_scope() {
  return AssetScope{{
                        "$APPDATA/figures/**",
                        "$APPDATA/figures/*/**",
                        "$APPDATA/documents/**",
                        "$APPDATA/workspace/**",
                        "$APPDATA/photo-staging/**",
                        "$APPDATA/html-preview/**",
                        "$APPDATA/instances/*/figures/**",
                        "$APPDATA/instances/*/figures/*/**",
                        "$APPDATA/instances/*/documents/**",
                        "$APPDATA/instances/*/workspace/**",
                        "$APPDATA/instances/*/photo-staging/**",
                        "$APPDATA/instances/*/html-preview/**",
                    },
                    {}};
}

// The default window icon: an orange ring on a transparent ground, drawn rather than stored.
std::string build_icon(uint32_t w, uint32_t h) {
  // Only pixels whose distance from the centre lies between 28% and 45% of the width are painted,
  // fully opaque; the rest stay zero, so their alpha makes them transparent. For 32x32, c is 15.5
  // and the ring spans radii 8.96 to 14.4, so the central pixel (15,15), at about 0.71, stays
  // clear.
  std::string px(size_t(w) * h * 4, '\0');
  const double c = (w - 1) / 2.0, outer = w * 0.45, inner = w * 0.28;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double d = std::hypot(x - c, y - c);
      if (d > outer || d < inner) continue;
      size_t i = (size_t(y) * w + x) * 4;
      px[i] = char(0xF0);
      px[i + 1] = char(0x6A);
      px[i + 2] = char(0x1F);
      px[i + 3] = char(0xFF);
    }
  }
  return px;
}

// Accepts only canonical decimal text: empty text, "01" and values past 64 bits are rejected,
// while "0" passes.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Pre-release precedence: dot-separated identifiers, numeric ones compared as numbers and
// below alphanumeric ones, a shorter list first when all shared identifiers are equal.
int compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release means a release and sorts after any non-empty one: compare_pre("",
  // "rc.1") is 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    size_t ea = a.find('.'), eb = b.find('.');
    std::string_view ia = a.substr(0, ea), ib = b.substr(0, eb);
    uint64_t na = 0, nb = 0;
    bool da = parse_number(ia, na), db = parse_number(ib, nb);
    int c = 0;
    // Numeric identifiers sort below alphanumeric ones, so "1" < "alpha"; two numbers compare by
    // value, so "rc.2" < "rc.10".
    if (da && db)
      c = na < nb ? -1 : (na > nb ? 1 : 0);
    else if (da != db)
      c = da ? -1 : 1;
    else
      c = ia < ib ? -1 : (ia > ib ? 1 : 0);
    if (c != 0) return c;
    bool end_a = ea == std::string_view::npos, end_b = eb == std::string_view::npos;
    // When one list runs out and all shared identifiers are equal, the shorter list is lower:
    // "alpha" < "alpha.1".
    if (end_a || end_b) return end_a == end_b ? 0 : (end_a ? -1 : 1);
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  return out;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  // Trace of "v1.2.3-rc.1+b": the v and "+b" are dropped, "rc.1" becomes pre, and "1.2.3" is split
  // into three numbers. A '-' inside build metadata is never seen because the '+' part is cut
  // first.
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (!parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

std::string SecurityPolicy::text() const {
  return text_with_script_sources({});
}

std::string SecurityPolicy::text_with_script_sources(
    const std::vector<std::string>& sources) const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    bool self_seen = false;
    // Extra sources go right after the first 'self' of script-src, or at its end when it has no
    // 'self'; a policy without script-src drops them. With one hash, "script-src 'self'" becomes
    // "script-src 'self' <hash>".
    auto add_extra = [&] {
      for (const auto& s : sources) out += " " + s;
    };
    for (const auto& s : d.sources) {
      out += " " + s;
      if (d.name == "script-src" && s == "'self'" && !self_seen) {
        self_seen = true;
        add_extra();
      }
    }
    if (d.name == "script-src" && !self_seen) add_extra();
  }
  return out;
}

bool AssetScope::allows(const std::filesystem::path& path,
                        const std::filesystem::path& app_data) const {
  // A PathScope is built on each call from the two pattern lists and app_data.
  return PathScope(allow, deny, app_data).allows(path);
}

// Linear search; when labels repeat, the first match is returned.
const WindowConfig* AppDescription::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppDescription build_app_description() {
  AppDescription d;
  d.product_name = "Orvu";
  d.version = SemVer{0, 3, 2, {}};
  d.identifier = core::APP_IDENTIFIER;
  d.package_name = "orvu-desktop";
  d.package_description =
      "Orvu \xE2\x80\x94 AI-native platform for semiconductor equipment engineering teams";
  d.authors = "";
  d.icon_rgba = build_icon(d.icon_width, d.icon_height);
  // One default WindowConfig, whose label is "main".
  d.windows.push_back(WindowConfig{});
  d.csp = build_policy();
  d.asset_scope = build_asset_scope();
  d.deep_link.schemes = {std::string(DEEP_LINK_SCHEME)};
  d.updater.endpoints = {UPDATE_ENDPOINT};
  d.updater.pubkey = UPDATE_PUBKEY;
  d.frontend_dist = "../dist";
  d.dev_port = 1420;
  d.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  return d;
}

}  // namespace orvu::context
