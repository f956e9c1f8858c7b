// Shell operations that exist only on another desktop (the `*_for_nsapp` menus, template tray
// icons). The shell answers them with "Command {} is not supported on this desktop".
//
// Thread safety: constant data.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvu::shell::plugins {

std::span<const std::string_view> unsupported_on_this_desktop();
bool is_unsupported_on_this_desktop(std::string_view key);
std::string unsupported_text(std::string_view key);

}  // namespace orvu::shell::plugins
