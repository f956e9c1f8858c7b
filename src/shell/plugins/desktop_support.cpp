#include "shell/plugins/desktop_support.hpp"

#include <array>

#include <fmt/format.h>

namespace orvu::shell::plugins {

namespace {

// Menus as the application menu's help and window submenus, and template (monochrome, tinted
// by the system) tray icons, belong to another desktop's menu bar.
constexpr std::array<std::string_view, 3> UNSUPPORTED = {
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:tray|set_icon_as_template",
};

}  // namespace

std::span<const std::string_view> unsupported_on_this_desktop() {
  return UNSUPPORTED;
}

bool is_unsupported_on_this_desktop(std::string_view key) {
  for (auto k : UNSUPPORTED)
    if (k == key) return true;
  return false;
}

std::string unsupported_text(std::string_view key) {
  return fmt::format("Command {} is not supported on this desktop", key);
}

}  // namespace orvu::shell::plugins
