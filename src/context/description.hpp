// The application description: the fixed, built-in record from which the shell sets the program
// up (identity, the window "main", the page's security policy, the asset scope, the deep-link and
// updater settings, package information). Nothing in it comes from a file or the environment.
//
// Origins of this shell (WebKitGTK custom URI schemes):
//   orvu-app://localhost/...  the embedded page ('self' in the policy), start page "index.html"
//   asset://localhost/<absolute file path, percent-encoded>  local files of the asset scope
//   ipc://localhost  the command-call channel; the policy names it beside `ipc:`
//
// Thread safety: built once on the context thread, read-only afterwards from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::context {

inline constexpr std::string_view PAGE_SCHEME = "orvu-app";
inline constexpr std::string_view PAGE_ORIGIN = "orvu-app://localhost";
inline constexpr std::string_view ASSET_SCHEME = "asset";
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";
inline constexpr std::string_view IPC_SCHEME = "ipc";
inline constexpr std::string_view IPC_ORIGIN = "ipc://localhost";
inline constexpr std::string_view DEEP_LINK_SCHEME = "orvu";

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;  // pre-release text after '-', empty for a release

  std::string text() const;  // "0.3.2", "1.0.0-beta.1"
  // "1.2.3", "v1.2.3", "1.2.3-rc.1" (build metadata after '+' ignored); nullopt otherwise.
  static std::optional<SemVer> parse(std::string_view text);
  // Semantic-version precedence (a pre-release sorts before its release).
  friend int compare(const SemVer& a, const SemVer& b);
  friend bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
  friend bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
};

struct Size {
  double width = 0;
  double height = 0;
};

// The window's settings; only those that differ from a plain GTK window matter to the shell.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // relative to the page origin
  std::string title;               // empty on purpose: the page draws its own title bar
  Size size{1440, 900};
  std::optional<Size> min_size = Size{900, 600};
  std::optional<Size> max_size;
  bool center = true;
  bool decorations = false;
  bool file_drop_handler = false;  // drops reach the page as ordinary drag events
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;  // web storage persists from run to run
  bool javascript = true;
  bool https_scheme = false;
  bool link_previews = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The page's Content-Security-Policy, directives in their fixed order.
struct SecurityPolicy {
  std::vector<CspDirective> directives;

  // "a s1 s2; b s3" (no trailing semicolon).
  std::string text() const;
  // The policy with the sources added to `script-src` right after its 'self'.
  std::string text_with_script_sources(const std::vector<std::string>& sources) const;
};

// The twelve patterns of local files the page may load through the asset protocol.
struct AssetScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  // Whether a local file may be served; app_data is what "$APPDATA" stands for.
  bool allows(const std::filesystem::path& path, const std::filesystem::path& app_data) const;
};

struct DeepLinkConfig {
  std::vector<std::string> schemes;  // ["orvu"]
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public key file (152 characters)
};

struct AppDescription {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string authors;
  std::string icon_rgba;  // 32 x 32 RGBA pixels, 4096 bytes
  uint32_t icon_width = 32;
  uint32_t icon_height = 32;
  std::vector<WindowConfig> windows;
  SecurityPolicy csp;
  AssetScope asset_scope;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
  // Packaging only, no effect at run time.
  std::string frontend_dist;
  uint16_t dev_port = 0;
  std::vector<std::string> bundle_icons;

  // The window with this label, or nullptr.
  const WindowConfig* window(std::string_view label) const;
};

AppDescription build_app_description();

}  // namespace orvu::context
