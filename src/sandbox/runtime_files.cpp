/*
 * Locates the Python runtime folder under the application data folder and reads its installed
 * marker. The folder path joins the app data folder, RUNTIME_PARENT and RUNTIME_VERSION; the
 * marker's presence decides whether the runtime counts as installed, and its "files" list names
 * what may be served.
 */
#include "sandbox/runtime_files.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "sandbox/texts.hpp"

namespace orvu::sandbox {

RuntimeSource RuntimeSource::from_environment() {
  RuntimeSource source;
  // An unset or empty variable keeps the default base.
  if (const char* base = std::getenv(DOWNLOAD_BASE_VARIABLE); base && *base) source.base = base;
  return source;
}

std::filesystem::path python_runtime_dir() {
  std::optional<std::filesystem::path> app_data = core::resolve_app_data_dir();
  if (!app_data) throw AppError::other(std::string(texts::UNKNOWN_PATH));
  return *app_data / RUNTIME_PARENT / RUNTIME_VERSION;
}

bool python_runtime_installed(const std::filesystem::path& runtime_dir) {
  std::error_code ec;
  // The error_code overload turns file system errors into false instead of throwing.
  return std::filesystem::is_regular_file(runtime_dir / MARKER_FILE, ec);
}

bool python_runtime_installed() {
  // Unlike python_runtime_dir(), an app data folder that cannot be resolved gives false, not an
  // exception.
  std::optional<std::filesystem::path> app_data = core::resolve_app_data_dir();
  return app_data && python_runtime_installed(*app_data / RUNTIME_PARENT / RUNTIME_VERSION);
}

bool is_runtime_file_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> installed_files(const std::filesystem::path& runtime_dir) {
  std::optional<std::string> text = core::read_file_if(runtime_dir / MARKER_FILE);
  if (!text) return std::nullopt;
  // Parsing with exceptions off turns bad text into a non-object, which yields nothing.
  nlohmann::json marker = nlohmann::json::parse(*text, nullptr, false);
  if (!marker.is_object()) return std::nullopt;
  auto files = marker.find("files");
  if (files == marker.end() || !files->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : *files)
    if (f.is_string()) names.push_back(f.get<std::string>());
  return names;
}

}  // namespace orvu::sandbox
