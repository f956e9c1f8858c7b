// Plug-in operations of the groups image, menu, tray and resources. Images, menus, menu items
// and tray icons are resources that the page refers to by number ("rid") until it closes them.
// Menus are kept as a model and turned into GTK menus whenever they are shown, so a change to
// the model shows the next time (menu bars are rebuilt at once).
#include <variant>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/plugin_ops.hpp"
#include "shell/gtk/texts.hpp"
#include "shell/plugins/fs.hpp"

namespace orvu::gtk {

using nlohmann::json;

namespace {

struct ImageRes {
  std::string rgba;
  int width = 0;
  int height = 0;
};

struct Handler {
  uint64_t window = 0;  // the window whose page holds the channel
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

struct TrayRes {
  GtkStatusIcon* icon = nullptr;
  std::string id;
  std::optional<uint64_t> menu;
  bool menu_on_left = true;
  std::string tooltip;
  std::string title;
  std::string temp_dir;
  std::optional<Handler> handler;
};

}  // namespace

// Numbered from 2^32 up, apart from the file handles of fs that share `resources|close`.
constexpr uint64_t FIRST_RID = uint64_t{1} << 32;

struct PluginResources {
  uint64_t next = FIRST_RID;
  std::map<uint64_t, std::variant<ImageRes, MenuRes, TrayRes>> table;
};

namespace {

bool is_menu_kind(const std::string& kind) {
  return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" ||
         kind == "Icon" || kind == "Predefined";
}

template <class T>
T& resource(DesktopState& state, const json& args, std::string_view key = "rid") {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned())
    throw AppError::other(fmt::format(texts::MISSING_RESOURCE, key));
  auto found = state.resources->table.find(it->get<uint64_t>());
  if (found == state.resources->table.end() || !std::holds_alternative<T>(found->second))
    throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, it->get<uint64_t>()));
  return std::get<T>(found->second);
}

template <class T>
uint64_t add_resource(DesktopState& state, T value) {
  uint64_t rid = state.resources->next++;
  state.resources->table.emplace(rid, std::move(value));
  return rid;
}

MenuRes* find_menu(DesktopState& state, uint64_t rid) {
  auto it = state.resources->table.find(rid);
  if (it == state.resources->table.end()) return nullptr;
  return std::get_if<MenuRes>(&it->second);
}

// Bytes as the page sends them: an array of numbers, or base64 text.
std::string bytes_arg(const json& value) {
  if (value.is_string()) {
    if (auto decoded = core::base64_decode(value.get<std::string>())) return *decoded;
    throw AppError::other(texts::BAD_IMAGE_BYTES);
  }
  if (!value.is_array()) throw AppError::other(texts::BAD_IMAGE_BYTES);
  std::string bytes;
  bytes.reserve(value.size());
  for (const json& b : value) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
      throw AppError::other(texts::BAD_IMAGE_BYTES);
    bytes.push_back(static_cast<char>(b.get<uint64_t>()));
  }
  return bytes;
}

json bytes_json(std::string_view bytes) {
  json array = json::array();
  for (unsigned char b : bytes) array.push_back(b);
  return array;
}

ImageRes image_from_pixbuf(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  ImageRes image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < image.height; ++y)
    image.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<size_t>(y) * stride,
                      static_cast<size_t>(image.width) * 4);
  g_object_unref(rgba);
  return image;
}

ImageRes decode_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!ok || pixbuf == nullptr) {
    std::string reason = error ? error->message : "unknown image format";
    if (error) g_error_free(error);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    throw AppError::other(fmt::format(texts::IMAGE_UNREADABLE, reason));
  }
  ImageRes image = image_from_pixbuf(pixbuf);
  g_object_unref(loader);
  return image;
}

GdkPixbuf* pixbuf_of(const ImageRes& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// An icon argument: an image resource, or image bytes.
std::optional<uint64_t> icon_arg(DesktopState& state, const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) {
    json probe = {{"rid", value}};
    resource<ImageRes>(state, probe);
    return value.get<uint64_t>();
  }
  return add_resource(state, decode_image(bytes_arg(value)));
}

std::optional<Handler> handler_arg(WebWindow& caller, const json& args) {
  auto it = args.find("handler");
  if (it == args.end()) return std::nullopt;
  if (auto channel = channel_id(*it)) return Handler{caller.id, *channel};
  return std::nullopt;
}

void notify(DesktopState& state, const std::optional<Handler>& handler, const json& message) {
  if (!handler) return;
  if (WebWindow* window = state.find(handler->window))
    run_page_script(*window, channel_script(handler->channel, message));
}

// --- menus ------------------------------------------------------------------------------------

uint64_t new_menu_item(DesktopState& state, std::string kind, const json& options,
                       const std::optional<Handler>& handler);

std::vector<uint64_t> item_list(DesktopState& state, const json& items,
                                const std::optional<Handler>& handler) {
  std::vector<uint64_t> rids;
  if (!items.is_array()) return rids;
  for (const json& item : items) {
    if (item.is_array() && !item.empty() && item[0].is_number_unsigned()) {
      uint64_t rid = item[0].get<uint64_t>();
      if (!find_menu(state, rid))
        throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, rid));
      rids.push_back(rid);
    } else if (item.is_object()) {
      std::string kind = item.contains("items")     ? "Submenu"
                         : item.contains("checked") ? "Check"
                         : item.contains("item")    ? "Predefined"
                         : item.contains("icon")    ? "Icon"
                                                    : "MenuItem";
      rids.push_back(new_menu_item(state, kind, item, handler));
    } else {
      throw AppError::other(texts::BAD_MENU_ITEM);
    }
  }
  return rids;
}

uint64_t new_menu_item(DesktopState& state, std::string kind, const json& options,
                       const std::optional<Handler>& handler) {
  if (!is_menu_kind(kind)) throw AppError::other(fmt::format(texts::UNKNOWN_MENU_KIND, kind));
  MenuRes menu;
  menu.kind = std::move(kind);
  menu.id = options.value("id", std::string());
  if (menu.id.empty()) menu.id = fmt::format("menu-{}", state.resources->next - FIRST_RID);
  menu.text = options.value("text", std::string());
  menu.enabled = options.value("enabled", true);
  menu.checked = options.value("checked", false);
  menu.accelerator = options.value("accelerator", std::string());
  if (options.contains("item")) {
    const json& item = options["item"];
    menu.predefined = item.is_string()                    ? item.get<std::string>()
                      : item.is_object() && !item.empty() ? item.begin().key()
                                                          : std::string();
  }
  if (options.contains("icon")) menu.icon = icon_arg(state, options["icon"]);
  menu.handler = handler;
  menu.items = item_list(state, options.value("items", json::array()), handler);
  return add_resource(state, std::move(menu));
}

// "CmdOrCtrl+Shift+S" -> "<Primary><Shift>s"
std::string gtk_accelerator(const std::string& accelerator) {
  std::string result;
  size_t start = 0;
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    std::string lower = part;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (plus == std::string::npos) {
      result += part.size() == 1 ? lower : part;
      break;
    }
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
        lower == "control" || lower == "cmd" || lower == "command")
      result += "<Primary>";
    else if (lower == "shift")
      result += "<Shift>";
    else if (lower == "alt" || lower == "option")
      result += "<Alt>";
    else if (lower == "super" || lower == "meta")
      result += "<Super>";
    start = plus + 1;
  }
  return result;
}

struct ItemRef {
  std::weak_ptr<DesktopState> state;
  uint64_t rid = 0;
  uint64_t window = 0;  // the window the menu is shown for
};

void run_predefined(DesktopState& state, const std::string& what, uint64_t window_id) {
  WebWindow* window = state.find(window_id);
  if (window == nullptr) return;
  GtkWindow* gtk = GTK_WINDOW(window->window);
  static const std::map<std::string, const char*, std::less<>> editing = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
  if (auto it = editing.find(what); it != editing.end()) {
    webkit_web_view_execute_editing_command(window->view, it->second);
  } else if (what == "Minimize") {
    gtk_window_iconify(gtk);
  } else if (what == "Maximize") {
    gtk_window_maximize(gtk);
  } else if (what == "Fullscreen") {
    gtk_window_fullscreen(gtk);
  } else if (what == "CloseWindow") {
    gtk_window_close(gtk);
  } else if (what == "Quit") {
    if (WebWindow* main = state.find(std::string_view("main")))
      gtk_window_close(GTK_WINDOW(main->window));
  } else if (what == "About") {
    gtk_show_about_dialog(gtk, "program-name", "Orvu", nullptr);
  }
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  auto state = ref->state.lock();
  if (!state) return;
  MenuRes* menu = find_menu(*state, ref->rid);
  if (menu == nullptr) return;
  if (menu->kind == "Check")
    menu->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  if (menu->kind == "Predefined") {
    run_predefined(*state, menu->predefined, ref->window);
    return;
  }
  notify(*state, menu->handler, menu->id);
}

// Predefined items that a Linux desktop has; the others (Services, Hide, ...) are left out.
bool shows_on_linux(const std::string& predefined) {
  static const std::set<std::string, std::less<>> shown = {
      "Separator", "Copy",     "Cut",        "Paste",       "SelectAll", "Undo", "Redo",
      "Minimize",  "Maximize", "Fullscreen", "CloseWindow", "Quit",      "About"};
  return shown.count(predefined) > 0;
}

const char* predefined_label(const std::string& predefined) {
  static const std::map<std::string, const char*, std::less<>> labels = {
      {"Copy", "Copy"},
      {"Cut", "Cut"},
      {"Paste", "Paste"},
      {"SelectAll", "Select All"},
      {"Undo", "Undo"},
      {"Redo", "Redo"},
      {"Minimize", "Minimize"},
      {"Maximize", "Maximize"},
      {"Fullscreen", "Full Screen"},
      {"CloseWindow", "Close Window"},
      {"Quit", "Quit"},
      {"About", "About"}};
  auto it = labels.find(predefined);
  return it == labels.end() ? "" : it->second;
}

void fill_shell(DesktopState& state, GtkMenuShell* shell, const std::vector<uint64_t>& items,
                uint64_t window, GtkAccelGroup* accel);

GtkWidget* build_item(DesktopState& state, const MenuRes& menu, uint64_t rid, uint64_t window,
                      GtkAccelGroup* accel) {
  GtkWidget* widget = nullptr;
  if (menu.kind == "Predefined") {
    if (!shows_on_linux(menu.predefined)) return nullptr;
    if (menu.predefined == "Separator") return gtk_separator_menu_item_new();
    widget = gtk_menu_item_new_with_label(menu.text.empty() ? predefined_label(menu.predefined)
                                                            : menu.text.c_str());
  } else if (menu.kind == "Check") {
    widget = gtk_check_menu_item_new_with_label(menu.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), menu.checked);
  } else {
    widget = gtk_menu_item_new_with_label(menu.text.c_str());
  }
  gtk_widget_set_sensitive(widget, menu.enabled);
  if (menu.kind == "Submenu" || menu.kind == "Menu") {
    GtkWidget* sub = gtk_menu_new();
    fill_shell(state, GTK_MENU_SHELL(sub), menu.items, window, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    return widget;
  }
  if (!menu.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(gtk_accelerator(menu.accelerator).c_str(), &key, &mods);
    if (key != 0 && accel)
      gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_item_activate),
      new ItemRef{state.weak_from_this(), rid, window},
      [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
  return widget;
}

void fill_shell(DesktopState& state, GtkMenuShell* shell, const std::vector<uint64_t>& items,
                uint64_t window, GtkAccelGroup* accel) {
  for (uint64_t rid : items) {
    MenuRes* menu = find_menu(state, rid);
    if (menu == nullptr) continue;
    if (GtkWidget* widget = build_item(state, *menu, rid, window, accel))
      gtk_menu_shell_append(shell, widget);
  }
}

void show_menu_bar(DesktopState& state, WebWindow& window) {
  if (window.menu_bar) {
    gtk_widget_destroy(window.menu_bar);
    window.menu_bar = nullptr;
  }
  MenuRes* menu = window.menu_rid ? find_menu(state, window.menu_rid) : nullptr;
  if (menu == nullptr) {
    window.menu_rid = 0;
    return;
  }
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window.window), accel);
  window.menu_bar = gtk_menu_bar_new();
  fill_shell(state, GTK_MENU_SHELL(window.menu_bar), menu->items, window.id, accel);
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(window.box), window.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(window.menu_bar);
}

void refresh_menu_bars(DesktopState& state) {
  for (auto& [id, window] : state.windows) {
    if (window->menu_rid) show_menu_bar(state, *window);
  }
}

json item_descriptor(DesktopState& state, uint64_t rid) {
  MenuRes* menu = find_menu(state, rid);
  if (menu == nullptr) return nullptr;
  return json::array({rid, menu->id, menu->kind});
}

std::optional<uint64_t> find_by_id(DesktopState& state, const MenuRes& menu,
                                   const std::string& id) {
  for (uint64_t rid : menu.items) {
    MenuRes* item = find_menu(state, rid);
    if (item == nullptr) continue;
    if (item->id == id) return rid;
    if (auto deeper = find_by_id(state, *item, id)) return deeper;
  }
  return std::nullopt;
}

uint64_t default_menu(DesktopState& state) {
  auto predefined = [](const char* what) { return json{{"item", what}}; };
  json options = {
      {"items",
       json::array(
           {json{{"text", "File"},
                 {"items", json::array({predefined("CloseWindow"), predefined("Quit")})}},
            json{{"text", "Edit"},
                 {"items",
                  json::array({predefined("Undo"), predefined("Redo"), predefined("Separator"),
                               predefined("Cut"), predefined("Copy"), predefined("Paste"),
                               predefined("SelectAll")})}},
            json{{"text", "View"}, {"items", json::array({predefined("Fullscreen")})}},
            json{{"text", "Window"},
                 {"items", json::array({predefined("Minimize"), predefined("Maximize"),
                                        predefined("Separator"), predefined("CloseWindow")})}},
            json{{"text", "Help"}, {"items", json::array({predefined("About")})}}})}};
  return new_menu_item(state, "Menu", options, std::nullopt);
}

void popup_menu(DesktopState& state, WebWindow& window, const MenuRes& menu, const json& args) {
  GtkWidget* popup = gtk_menu_new();
  fill_shell(state, GTK_MENU_SHELL(popup), menu.items, window.id, nullptr);
  gtk_widget_show_all(popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window.view), nullptr);
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer widget) {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  GdkRectangle at{0, 0, 1, 1};
  json position = args.value("at", json());
  if (position.is_object()) {
    at.x = static_cast<int>(position.value("x", 0.0));
    at.y = static_cast<int>(position.value("y", 0.0));
  } else if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.view))) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.view));
  if (gdk)
    gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

// --- tray -------------------------------------------------------------------------------------

// GTK 3's status icon is deprecated, but it is the tray that a plain GTK 3 program has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct TrayRef {
  std::weak_ptr<DesktopState> state;
  uint64_t rid = 0;
};

void tray_popup(DesktopState& state, TrayRes& tray) {
  MenuRes* menu = tray.menu ? find_menu(state, *tray.menu) : nullptr;
  if (menu == nullptr) return;
  WebWindow* main = state.find(std::string_view("main"));
  GtkWidget* popup = gtk_menu_new();
  fill_shell(state, GTK_MENU_SHELL(popup), menu->items, main ? main->id : 0, nullptr);
  gtk_widget_show_all(popup);
  gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
}

void on_tray_click(DesktopState& state, uint64_t rid, const char* button) {
  auto it = state.resources->table.find(rid);
  if (it == state.resources->table.end()) return;
  TrayRes* tray = std::get_if<TrayRes>(&it->second);
  if (tray == nullptr) return;
  notify(state, tray->handler, json{{"type", "Click"}, {"id", tray->id}, {"button", button}});
  if (std::string_view(button) == "Right" || tray->menu_on_left) tray_popup(state, *tray);
}

void set_tray_icon(DesktopState& state, TrayRes& tray, const json& value) {
  std::optional<uint64_t> icon = icon_arg(state, value);
  if (!icon) return;
  json probe = {{"rid", *icon}};
  GdkPixbuf* pixbuf = pixbuf_of(resource<ImageRes>(state, probe));
  gtk_status_icon_set_from_pixbuf(tray.icon, pixbuf);
  g_object_unref(pixbuf);
}

void free_tray(TrayRes& tray) {
  if (tray.icon) {
    gtk_status_icon_set_visible(tray.icon, FALSE);
    g_object_unref(tray.icon);
    tray.icon = nullptr;
  }
}

uint64_t new_tray(DesktopState& state, WebWindow& caller, const json& args) {
  json options = args.value("options", json::object());
  TrayRes tray;
  tray.id = options.value("id", std::string());
  if (tray.id.empty()) tray.id = fmt::format("tray-{}", state.resources->next - FIRST_RID);
  for (const auto& [rid, res] : state.resources->table) {
    if (auto* other = std::get_if<TrayRes>(&res); other && other->id == tray.id)
      throw AppError::other(fmt::format(texts::TRAY_ID_TAKEN, tray.id));
  }
  tray.icon = gtk_status_icon_new();
  tray.handler = handler_arg(caller, args);
  tray.menu_on_left = options.value("menuOnLeftClick", options.value("showMenuOnLeftClick", true));
  tray.tooltip = options.value("tooltip", std::string());
  tray.title = options.value("title", std::string());
  if (!tray.tooltip.empty()) gtk_status_icon_set_tooltip_text(tray.icon, tray.tooltip.c_str());
  if (!tray.title.empty()) gtk_status_icon_set_title(tray.icon, tray.title.c_str());
  if (options.contains("icon")) set_tray_icon(state, tray, options["icon"]);
  if (options.value("menu", json()).is_number_unsigned()) {
    uint64_t menu = options["menu"].get<uint64_t>();
    if (!find_menu(state, menu))
      throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, menu));
    tray.menu = menu;
  }
  uint64_t rid = add_resource(state, std::move(tray));
  GtkStatusIcon* icon = std::get<TrayRes>(state.resources->table[rid]).icon;
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(
        icon, signal, callback, new TrayRef{state.weak_from_this(), rid},
        [](gpointer data, GClosure*) { delete static_cast<TrayRef*>(data); }, GConnectFlags(0));
  };
  connect("activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
            auto* ref = static_cast<TrayRef*>(data);
            if (auto s = ref->state.lock()) on_tray_click(*s, ref->rid, "Left");
          }));
  connect("popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
            auto* ref = static_cast<TrayRef*>(data);
            if (auto s = ref->state.lock()) on_tray_click(*s, ref->rid, "Right");
          }));
  gtk_status_icon_set_visible(icon, TRUE);
  return rid;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::shared_ptr<PluginResources> make_plugin_resources() {
  return std::make_shared<PluginResources>();
}

void destroy_plugin_resources(DesktopState& state) {
  if (!state.resources) return;
  for (auto& [rid, res] : state.resources->table) {
    if (auto* tray = std::get_if<TrayRes>(&res)) free_tray(*tray);
  }
  state.resources->table.clear();
}

bool image_op(DesktopState& state, std::string_view op, const json& args, const PageReply& reply) {
  if (op == "new") {
    ImageRes image;
    image.rgba = bytes_arg(args.value("rgba", json()));
    image.width = args.value("width", 0);
    image.height = args.value("height", 0);
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
      throw AppError::other(texts::PIXELS_DO_NOT_MATCH);
    reply(true, add_resource(state, std::move(image)));
  } else if (op == "from_bytes") {
    reply(true, add_resource(state, decode_image(bytes_arg(args.value("bytes", json())))));
  } else if (op == "from_path") {
    // The page reads files only inside the file-system scope, images included.
    auto app_data = core::resolve_app_data_dir();
    if (!app_data) throw AppError::other(core::APP_DATA_DIR_FAILED);
    std::filesystem::path path = shell::plugins::check_fs_path(shell::plugins::fs_scope(*app_data),
                                                               args.value("path", std::string()));
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (pixbuf == nullptr) {
      std::string reason = error ? error->message : "unreadable image";
      if (error) g_error_free(error);
      throw AppError::other(fmt::format(texts::IMAGE_UNREADABLE, reason));
    }
    ImageRes image = image_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    reply(true, add_resource(state, std::move(image)));
  } else if (op == "rgba") {
    reply(true, bytes_json(resource<ImageRes>(state, args).rgba));
  } else if (op == "size") {
    const ImageRes& image = resource<ImageRes>(state, args);
    reply(true, json{{"width", image.width}, {"height", image.height}});
  } else {
    return false;
  }
  return true;
}

bool menu_op(DesktopState& state, WebWindow& caller, std::string_view op, const json& args,
             const PageReply& reply) {
  if (op == "new") {
    std::string kind = args.value("kind", std::string("Menu"));
    uint64_t rid = new_menu_item(state, kind, args.value("options", json::object()),
                                 handler_arg(caller, args));
    reply(true, json::array({rid, find_menu(state, rid)->id}));
    return true;
  }
  if (op == "create_default") {
    uint64_t rid = default_menu(state);
    reply(true, json::array({rid, find_menu(state, rid)->id}));
    return true;
  }
  MenuRes& menu = resource<MenuRes>(state, args);
  std::optional<Handler> handler = menu.handler;
  if (op == "append" || op == "prepend" || op == "insert") {
    std::vector<uint64_t> items = item_list(state, args.value("items", json::array()), handler);
    MenuRes& target = resource<MenuRes>(state, args);  // item_list may have grown the table
    size_t at = op == "append" ? target.items.size()
                : op == "prepend"
                    ? 0
                    : std::min<size_t>(args.value("position", size_t{0}), target.items.size());
    target.items.insert(target.items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(),
                        items.end());
    refresh_menu_bars(state);
    reply(true, nullptr);
  } else if (op == "remove") {
    json item = args.value("item", json());
    uint64_t rid = item.is_array() && !item.empty() && item[0].is_number_unsigned()
                       ? item[0].get<uint64_t>()
                       : 0;
    std::erase(menu.items, rid);
    refresh_menu_bars(state);
    reply(true, nullptr);
  } else if (op == "remove_at") {
    size_t at = args.value("position", size_t{0});
    if (at >= menu.items.size()) {
      reply(true, nullptr);
      return true;
    }
    uint64_t rid = menu.items[at];
    menu.items.erase(menu.items.begin() + static_cast<std::ptrdiff_t>(at));
    refresh_menu_bars(state);
    reply(true, item_descriptor(state, rid));
  } else if (op == "items") {
    json items = json::array();
    for (uint64_t rid : menu.items) items.push_back(item_descriptor(state, rid));
    reply(true, items);
  } else if (op == "get") {
    auto rid = find_by_id(state, menu, args.value("id", std::string()));
    reply(true, rid ? item_descriptor(state, *rid) : json(nullptr));
  } else if (op == "text") {
    reply(true, menu.text);
  } else if (op == "set_text") {
    menu.text = args.value("text", std::string());
    refresh_menu_bars(state);
    reply(true, nullptr);
  } else if (op == "is_enabled") {
    reply(true, menu.enabled);
  } else if (op == "set_enabled") {
    menu.enabled = args.value("enabled", true);
    refresh_menu_bars(state);
    reply(true, nullptr);
  } else if (op == "is_checked") {
    reply(true, menu.checked);
  } else if (op == "set_checked") {
    menu.checked = args.value("checked", false);
    refresh_menu_bars(state);
    reply(true, nullptr);
  } else if (op == "set_accelerator") {
    menu.accelerator = args.value("accelerator", std::string());
    refresh_menu_bars(state);
    reply(true, nullptr);
  } else if (op == "set_icon") {
    std::optional<uint64_t> icon = icon_arg(state, args.value("icon", json()));
    resource<MenuRes>(state, args).icon = icon;
    reply(true, nullptr);
  } else if (op == "popup") {
    WebWindow& window =
        target_window(state, caller,
                      args.value("window", json()).is_string() ? json{{"label", args["window"]}}
                                                               : json::object());
    popup_menu(state, window, menu, args);
    reply(true, nullptr);
  } else if (op == "set_as_window_menu" || op == "set_as_app_menu") {
    uint64_t rid = args["rid"].get<uint64_t>();
    json previous = nullptr;
    for (auto& [id, window] : state.windows) {
      if (window->hidden) continue;
      bool target = op == "set_as_app_menu" ||
                    window->label == args.value("window", std::string(caller.label));
      if (!target) continue;
      if (previous.is_null() && window->menu_rid)
        previous = item_descriptor(state, window->menu_rid);
      window->menu_rid = rid;
      show_menu_bar(state, *window);
    }
    reply(true, previous);
  } else {
    return false;
  }
  return true;
}

bool tray_op(DesktopState& state, WebWindow& caller, std::string_view op, const json& args,
             const PageReply& reply) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (op == "new") {
    uint64_t rid = new_tray(state, caller, args);
    reply(true, json::array({rid, std::get<TrayRes>(state.resources->table[rid]).id}));
    return true;
  }
  if (op == "get_by_id" || op == "remove_by_id") {
    std::string id = args.value("id", std::string());
    for (auto it = state.resources->table.begin(); it != state.resources->table.end(); ++it) {
      auto* tray = std::get_if<TrayRes>(&it->second);
      if (tray == nullptr || tray->id != id) continue;
      if (op == "get_by_id") {
        reply(true, json::array({it->first, id}));
      } else {
        free_tray(*tray);
        state.resources->table.erase(it);
        reply(true, nullptr);
      }
      return true;
    }
    reply(true, nullptr);
    return true;
  }
  TrayRes& tray = resource<TrayRes>(state, args);
  if (op == "set_icon") {
    set_tray_icon(state, tray, args.value("icon", json()));
  } else if (op == "set_menu") {
    json menu = args.value("menu", json());
    if (menu.is_array() && !menu.empty()) menu = menu[0];
    if (menu.is_number_unsigned() && !find_menu(state, menu.get<uint64_t>()))
      throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, menu.get<uint64_t>()));
    tray.menu =
        menu.is_number_unsigned() ? std::optional<uint64_t>(menu.get<uint64_t>()) : std::nullopt;
  } else if (op == "set_tooltip") {
    tray.tooltip = args.value("tooltip", std::string());
    gtk_status_icon_set_tooltip_text(tray.icon, tray.tooltip.c_str());
  } else if (op == "set_title") {
    tray.title = args.value("title", std::string());
    gtk_status_icon_set_title(tray.icon, tray.title.c_str());
  } else if (op == "set_visible") {
    gtk_status_icon_set_visible(tray.icon, args.value("visible", true));
  } else if (op == "set_show_menu_on_left_click") {
    tray.menu_on_left = args.value("onLeft", args.value("show", true));
  } else if (op == "set_temp_dir_path") {
    // Icons are handed to GTK as pixels; no temporary files are written.
    tray.temp_dir = args.value("path", std::string());
  } else {
    return false;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  reply(true, nullptr);
  return true;
}

bool resources_op(DesktopState& state, std::string_view op, const json& args,
                  const PageReply& reply) {
  if (op != "close") return false;
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return false;
  auto found = state.resources->table.find(it->get<uint64_t>());
  if (found == state.resources->table.end()) return false;
  if (auto* tray = std::get_if<TrayRes>(&found->second)) free_tray(*tray);
  state.resources->table.erase(found);
  reply(true, nullptr);
  return true;
}

}  // namespace orvu::gtk
