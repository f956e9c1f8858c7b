// The shell's `app` group that needs no display: name, version, identifier, bundle type and the
// shell's own version, from the application description.
//
// Thread safety: reads the installed application context; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvu::shell::plugins {

// The key under which the page asks for the shell's own version.
inline constexpr std::string_view SHELL_VERSION_OP = "shell_version";

// name, version, identifier, bundle_type, shell_version. AppError for other operations.
nlohmann::json app_invoke(std::string_view op, const nlohmann::json& args);

}  // namespace orvu::shell::plugins
