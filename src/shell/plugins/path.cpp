/*
 * Implements the `path` plug-in group: lexical normalising, joining and resolving of "/"-separated
 * paths, plus lookup of well-known folders from XDG variables, user-dirs.dirs and the app data
 * location. path_invoke dispatches on the operation name, reads arguments through read_args into
 * the records below and computes everything on the normalised text. Only resolve (working folder),
 * user-dirs.dirs reading, the Resource lookup and the app data lookup look outside the strings
 * themselves.
 */
#include "shell/plugins/path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "shell/plugins/internal/args.hpp"

namespace orvu::shell::plugins {

using nlohmann::json;

namespace {

constexpr const char* UNKNOWN_PATH = "unknown path";

struct OnePath {
  std::string path;
  std::optional<std::string> ext;
  static constexpr std::string_view record_name = "PathArgs";
  static constexpr auto fields() {
    return std::tuple{orvu::json::required("path", &OnePath::path),
                      orvu::json::optional("ext", &OnePath::ext)};
  }
};

struct ManyPaths {
  std::vector<std::string> paths;
  static constexpr std::string_view record_name = "PathsArgs";
  static constexpr auto fields() {
    return std::tuple{orvu::json::required("paths", &ManyPaths::paths)};
  }
};

// directory is cast to BaseDirectory unchecked; a number outside the enum falls through the switch
// to nullopt, which path_invoke reports as "unknown path".
struct DirectoryArgs {
  int directory = 0;
  std::optional<std::string> path;
  static constexpr std::string_view record_name = "ResolveDirectoryArgs";
  static constexpr auto fields() {
    return std::tuple{orvu::json::required("directory", &DirectoryArgs::directory),
                      orvu::json::optional("path", &DirectoryArgs::path)};
  }
};

// An unset variable and an empty one are treated alike, so HOME="" counts as no home.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home() {
  return env("HOME");
}

// An XDG variable counts only when it holds an absolute path; otherwise HOME plus the fallback is
// used, e.g. XDG_CACHE_HOME="rel" with HOME=/home/u gives "/home/u/.cache".
std::optional<std::string> xdg(const char* var, const char* fallback) {
  if (auto v = env(var); v && v->front() == '/') return v;
  if (auto h = home()) return *h + "/" + fallback;
  return std::nullopt;
}

// A folder of user-dirs.dirs (XDG_MUSIC_DIR="$HOME/Music"); none when not configured.
std::optional<std::string> user_dir(std::string_view key) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  auto h = home();
  if (!config || !h) return std::nullopt;
  std::optional<std::string> text = core::read_file_if(*config + "/user-dirs.dirs");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Only a line beginning with exactly "KEY=" matches, and the first such line wins.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Only a leading "$HOME" is expanded: "$HOME/Music" becomes "/home/u/Music"; other variables
    // stay literal and then fail the absolute check.
    if (value.starts_with("$HOME")) value = *h + value.substr(5);
    // A value that is empty or relative, or that names the home folder itself, counts as not
    // configured.
    if (value.empty() || value.front() != '/' || value == *h || value == *h + "/")
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> app_folder(std::optional<std::string> base) {
  if (!base) return std::nullopt;
  return *base + "/" + core::APP_IDENTIFIER;
}

// Takes the last component of an already normalised path; "/", "." and a trailing ".." have no
// file name and give an empty string.
std::string file_name(const std::string& normalized) {
  if (normalized == "/" || normalized == "." || normalized == "..") return {};
  auto slash = normalized.rfind('/');
  std::string name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
  return name == ".." ? std::string() : name;
}

}  // namespace

// Works only on the text: empty parts and "." vanish, and ".." removes the previous kept part. In
// an absolute path a ".." at the root is dropped, so "/../a" gives "/a", while "../a/../../b"
// gives "../../b".
std::string normalize_path(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  // The loop runs while start <= size so that the part after the last slash is seen; start ends at
  // size + 1.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path that reduces to nothing becomes "."; an absolute one stays "/".
  return out.empty() ? "." : out;
}

// Empty parts are skipped and a later absolute part does not restart the join: {"/a", "/b"} gives
// "/a/b".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// Prepends parts from the right and stops at the first absolute one: {"x", "/a", "b"} gives
// "/a/b". With no absolute part, the working folder goes in front.
std::string resolve_paths(const std::vector<std::string>& parts) {
  std::string resolved;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (it->front() == '/') return normalize_path(resolved);
  }
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return normalize_path(resolved.empty() ? cwd : cwd + "/" + resolved);
}

// The user folders come from user-dirs.dirs, Temp falls back to /tmp, and Resource is the folder
// of the running executable. Data and LocalData share one folder, as do AppData and AppLocalData.
std::optional<std::string> base_directory(BaseDirectory dir) {
  switch (dir) {
    case BaseDirectory::Audio:
      return user_dir("XDG_MUSIC_DIR");
    case BaseDirectory::Document:
      return user_dir("XDG_DOCUMENTS_DIR");
    case BaseDirectory::Download:
      return user_dir("XDG_DOWNLOAD_DIR");
    case BaseDirectory::Picture:
      return user_dir("XDG_PICTURES_DIR");
    case BaseDirectory::Public:
      return user_dir("XDG_PUBLICSHARE_DIR");
    case BaseDirectory::Video:
      return user_dir("XDG_VIDEOS_DIR");
    case BaseDirectory::Desktop:
      return user_dir("XDG_DESKTOP_DIR");
    case BaseDirectory::Template:
      return user_dir("XDG_TEMPLATES_DIR");
    case BaseDirectory::Cache:
      return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::Config:
      return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
      return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::Resource: {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path().string();
    }
    case BaseDirectory::Temp:
      return env("TMPDIR").value_or("/tmp");
    case BaseDirectory::AppConfig:
      return app_folder(xdg("XDG_CONFIG_HOME", ".config"));
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: {
      auto d = core::resolve_app_data_dir();
      return d ? std::optional<std::string>(d->string()) : std::nullopt;
    }
    case BaseDirectory::AppCache:
      return app_folder(xdg("XDG_CACHE_HOME", ".cache"));
    case BaseDirectory::AppLog: {
      auto d = core::resolve_app_data_dir();
      return d ? std::optional<std::string>((*d / "logs").string()) : std::nullopt;
    }
    case BaseDirectory::Executable:
      return xdg("XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::Font: {
      auto d = xdg("XDG_DATA_HOME", ".local/share");
      return d ? std::optional<std::string>(*d + "/fonts") : std::nullopt;
    }
    case BaseDirectory::Home:
      return home();
    case BaseDirectory::Runtime:
      return env("XDG_RUNTIME_DIR");
  }
  return std::nullopt;
}

json path_invoke(std::string_view op, const json& args) {
  if (op == "join") return core::utf8_lossy(join_paths(read_args<ManyPaths>(op, args).paths));
  if (op == "resolve") return core::utf8_lossy(resolve_paths(read_args<ManyPaths>(op, args).paths));
  if (op == "resolve_directory") {
    auto a = read_args<DirectoryArgs>(op, args);
    auto dir = base_directory(static_cast<BaseDirectory>(a.directory));
    if (!dir) throw AppError::other(UNKNOWN_PATH);
    // With a path, the folder and path are joined and normalised; without one, the folder is
    // returned as found.
    return core::utf8_lossy(a.path ? join_paths({*dir, *a.path}) : *dir);
  }
  auto a = read_args<OnePath>(op, args);
  // Checked on the text as given, before normalisation.
  if (op == "is_absolute") return !a.path.empty() && a.path.front() == '/';
  if (op == "normalize") return normalize_path(a.path);
  std::string normalized = normalize_path(a.path);
  if (op == "dirname") {
    // "/a" gives "/", "a" gives "." and "a/b/c" gives "a/b".
    if (normalized == "/") return "/";
    auto slash = normalized.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : normalized.substr(0, slash);
  }
  std::string name = file_name(normalized);
  if (op == "basename") {
    if (name.empty()) throw AppError::other("path has no file name");
    // The suffix is cut only when it is shorter than the name, so ("a.txt", ".txt") gives "a" but
    // (".txt", ".txt") stays ".txt".
    if (a.ext && !a.ext->empty() && name.size() > a.ext->size() && name.ends_with(*a.ext))
      name.resize(name.size() - a.ext->size());
    return name;
  }
  if (op == "extname") {
    auto dot = name.rfind('.');
    // A leading or trailing dot means no extension: ".bashrc" and "a." throw, while "a.tar.gz"
    // gives "gz" without the dot.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
      throw AppError::other("path has no extension");
    return name.substr(dot + 1);
  }
  throw AppError::other(fmt::format("unknown path operation: {}", op));
}

}  // namespace orvu::shell::plugins
