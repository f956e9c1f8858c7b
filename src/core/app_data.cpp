#include "core/app_data.hpp"

#include <cstdlib>

#include "core/error.hpp"

namespace orvu::core {

std::optional<std::filesystem::path> resolve_app_data_dir() {
  // Relative XDG paths are invalid by the base-directory rules and are ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / APP_IDENTIFIER;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / APP_IDENTIFIER;
  return std::nullopt;
}

std::filesystem::path app_data_dir() {
  auto dir = resolve_app_data_dir();
  if (!dir) throw AppError::other(APP_DATA_DIR_FAILED);
  return *dir;
}

}  // namespace orvu::core
