// The resources of the plug-in groups image, menu and tray: images, menus, menu items and tray
// icons, which the page refers to by number ("rid") until it closes them. Menus are kept as a
// model and turned into GTK menus whenever they are shown (menu_widgets.cpp), so a change to the
// model shows the next time; menu bars are rebuilt at once.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/texts.hpp"

namespace orvu::gtk {

struct ImageRes {
  std::string rgba;
  int width = 0;
  int height = 0;
};

// Where a menu item or tray icon reports to: a channel of a window's page.
struct Handler {
  uint64_t window = 0;
  uint64_t channel = 0;
};

struct MenuRes {
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<uint64_t> icon;
  std::string predefined;  // Separator, Copy, Quit, ...
  std::vector<uint64_t> items;
  std::optional<Handler> handler;
};

// Takes the icon off the tray, then drops it.
struct StatusIconRelease {
  void operator()(GtkStatusIcon* icon) const;
};

struct TrayRes {
  std::unique_ptr<GtkStatusIcon, StatusIconRelease> icon;
  std::string id;
  std::optional<uint64_t> menu;
  bool menu_on_left = true;
  std::string tooltip;
  std::string title;
  std::string temp_dir;
  std::optional<Handler> handler;
};

// Numbered from 2^32 up, apart from the file handles of fs that share `resources|close`.
inline constexpr uint64_t FIRST_RID = uint64_t{1} << 32;

struct PluginResources {
  uint64_t next = FIRST_RID;
  std::map<uint64_t, std::variant<ImageRes, MenuRes, TrayRes>> table;
};

template <class T>
T& resource(DesktopState& state, uint64_t rid) {
  auto found = state.resources->table.find(rid);
  if (found == state.resources->table.end() || !std::holds_alternative<T>(found->second))
    throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, rid));
  return std::get<T>(found->second);
}

template <class T>
uint64_t add_resource(DesktopState& state, T value) {
  uint64_t rid = state.resources->next++;
  state.resources->table.emplace(rid, std::move(value));
  return rid;
}

// nullptr when rid is not a menu or item.
MenuRes* find_menu(DesktopState& state, uint64_t rid);

// The channel of a "handler" argument, on the calling window.
std::optional<Handler> handler_of(const WebWindow& caller, const nlohmann::json& handler);
// Sends message to the handler's page, if the handler and its window are still there.
void notify(DesktopState& state, const std::optional<Handler>& handler,
            const nlohmann::json& message);

// plugin_image.cpp
// An icon argument: the rid of an image, or image bytes (which become a new image).
std::optional<uint64_t> icon_arg(DesktopState& state, const nlohmann::json& value);
GObjectPtr<GdkPixbuf> pixbuf_of(const ImageRes& image);

// menu_widgets.cpp
// The window's menu bar from its menu_rid (removed when that is no menu).
void show_menu_bar(DesktopState& state, WebWindow& window);
void refresh_menu_bars(DesktopState& state);
// A context menu over the window's view, at a point of the view or else at the pointer.
void popup_menu(DesktopState& state, WebWindow& window, const MenuRes& menu,
                std::optional<GdkPoint> at);
// A menu at the pointer, for the tray; its items act on the window with that id.
void popup_at_pointer(DesktopState& state, const MenuRes& menu, uint64_t window);

}  // namespace orvu::gtk
