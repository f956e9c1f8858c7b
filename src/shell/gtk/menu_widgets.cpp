// GTK menus made from the menu model whenever one is shown: menu bars above a window's view,
// context menus, and the tray's menu. An activated item reports to its handler's page, or runs
// its predefined action.
#include <map>
#include <set>

#include "core/text.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/plugin_resources.hpp"

namespace orvu::gtk {

namespace {

// "CmdOrCtrl+Shift+S" -> "<Primary><Shift>s"
std::string gtk_accelerator(const std::string& accelerator) {
  // Splits at each '+': a part before the last adds a modifier tag, or nothing if its name is
  // unknown, and the last part is the key. "CmdOrCtrl+Shift+S" gives <Primary>, <Shift>, then "s",
  // since a one-character key is lowercased.
  std::string result;
  size_t start = 0;
  // start may equal the size, so a trailing '+' as in "Ctrl+" still yields an empty last part and
  // leaves through the break.
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    const std::string lower = core::ascii_lower(part);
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

// Data of one item's activate handler. The weak reference lets a widget outlive the desktop state;
// window is an id, looked up again at each activation.
struct ItemRef {
  std::weak_ptr<DesktopState> state;
  uint64_t rid = 0;
  uint64_t window = 0;  // the window the menu is shown for
};

// The window is found by id at activation, so an item whose window has closed does nothing; names
// in neither list are ignored.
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
    // Quit closes the window labelled "main", not the menu's own window, and does nothing when
    // there is none.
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
  // Found again by rid, so an item removed from the model since its widget was built is ignored.
  MenuRes* menu = find_menu(*state, ref->rid);
  if (menu == nullptr) return;
  // The model takes the widget's check state before the handler is notified, so both agree.
  if (menu->kind == "Check")
    menu->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  // Predefined items act here and notify no handler.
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

// Separator has no entry: build_item returns for it before asking for a label.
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

// Null for predefined items not shown on Linux, which fill_shell skips. Submenu and Menu items
// build their children at once, recursively, and get no accelerator or activate handler.
GtkWidget* build_item(DesktopState& state, const MenuRes& menu, uint64_t rid, uint64_t window,
                      GtkAccelGroup* accel) {
  GtkWidget* widget = nullptr;
  if (menu.kind == "Predefined") {
    if (!shows_on_linux(menu.predefined)) return nullptr;
    if (menu.predefined == "Separator") return gtk_separator_menu_item_new();
    // Text set in the model wins over the predefined label.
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
    // An unparseable text leaves key at 0 and adds nothing; context menus pass a null group, so
    // their items show no shortcut.
    gtk_accelerator_parse(gtk_accelerator(menu.accelerator).c_str(), &key, &mods);
    if (key != 0 && accel)
      gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  // Each item owns its ItemRef; the destroy notify deletes it when the connection is dropped along
  // with the widget.
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_item_activate),
      new ItemRef{state.weak_from_this(), rid, window},
      [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
  return widget;
}

// Rids missing from the model are skipped without error.
void fill_shell(DesktopState& state, GtkMenuShell* shell, const std::vector<uint64_t>& items,
                uint64_t window, GtkAccelGroup* accel) {
  for (uint64_t rid : items) {
    MenuRes* menu = find_menu(state, rid);
    if (menu == nullptr) continue;
    if (GtkWidget* widget = build_item(state, *menu, rid, window, accel))
      gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

// The old bar is destroyed first, so repeated calls replace it. An unresolved menu_rid is cleared,
// so refresh_menu_bars passes over the window afterwards.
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
  // The holder drops this function's reference at return; the window the group was added to keeps
  // it.
  auto accel = adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(window.window), accel.get());
  window.menu_bar = gtk_menu_bar_new();
  fill_shell(state, GTK_MENU_SHELL(window.menu_bar), menu->items, window.id, accel.get());
  gtk_box_pack_start(GTK_BOX(window.box), window.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(window.menu_bar);
}

// Rebuilds from the current model the bar of each window that has a menu rid.
void refresh_menu_bars(DesktopState& state) {
  for (auto& [id, window] : state.windows) {
    if (window->menu_rid) show_menu_bar(state, *window);
  }
}

// A new menu per call. On deactivate it is destroyed from an idle callback, not at once, so GTK
// can finish closing it and activating the chosen item first.
void popup_menu(DesktopState& state, WebWindow& window, const MenuRes& menu,
                std::optional<GdkPoint> point) {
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
  // A 1x1 rectangle at the given view point; without one, the pointer's position in the view's
  // GdkWindow, else 0,0. The menu shows only when that window exists.
  GdkRectangle at{0, 0, 1, 1};
  if (point) {
    at.x = point->x;
    at.y = point->y;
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

// Shows the menu at the pointer without attaching it to a view; window only tells predefined items
// which window to act on.
void popup_at_pointer(DesktopState& state, const MenuRes& menu, uint64_t window) {
  GtkWidget* popup = gtk_menu_new();
  fill_shell(state, GTK_MENU_SHELL(popup), menu.items, window, nullptr);
  gtk_widget_show_all(popup);
  gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
}

}  // namespace orvu::gtk
