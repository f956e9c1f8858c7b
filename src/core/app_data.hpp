// The application data folder: $XDG_DATA_HOME/com.orvu.app, or ~/.local/share/com.orvu.app.
//
// Thread safety: reads the environment only; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace orvu::core {

inline constexpr const char* APP_IDENTIFIER = "com.orvu.app";
inline constexpr const char* APP_DATA_DIR_FAILED = "Failed to get app data dir";

// The shell's path resolver: the folder, named only (not created or checked); none when neither
// XDG_DATA_HOME nor HOME gives a base.
std::optional<std::filesystem::path> resolve_app_data_dir();

// As resolve_app_data_dir(), or AppError(Other, "Failed to get app data dir").
std::filesystem::path app_data_dir();

}  // namespace orvu::core
