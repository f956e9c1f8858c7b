// Plug-in operations of the group menu: menus and their items as a model (plugin_resources.hpp),
// a window's menu bar and context menus made from it.
#include <algorithm>

#include "shell/gtk/plugin_ops.hpp"
#include "shell/gtk/plugin_resources.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

// A menu or item as the page describes it, in `menu|new` and inside "items".
struct ItemOptions {
  // Empty unless given; new_menu_item then makes an id of the form "menu-N".
  std::string id;
  std::string text;
  // Items are enabled unless the options say otherwise.
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  json item;   // a predefined item: its name, or {"Name": ...}
  json icon;   // see icon_arg
  json items;  // see item_list
  static constexpr std::string_view record_name = "MenuItemOptions";
  static constexpr auto fields() {
    using R = ItemOptions;
    return std::tuple{arg("id", &R::id),
                      arg("text", &R::text),
                      arg("enabled", &R::enabled),
                      arg("checked", &R::checked),
                      arg("accelerator", &R::accelerator),
                      arg("item", &R::item),
                      arg("icon", &R::icon),
                      arg("items", &R::items)};
  }
};

// Arguments of "new". kind defaults to a plain menu, and the handler is turned by handler_of into
// the handler that the new item and every item created inside it share.
struct NewArgs {
  std::string kind = "Menu";
  json options = json::object();
  json handler;
  static constexpr std::string_view record_name = "NewMenuArgs";
  static constexpr auto fields() {
    return std::tuple{arg("kind", &NewArgs::kind), arg("options", &NewArgs::options),
                      arg("handler", &NewArgs::handler)};
  }
};

// Every other operation acts on the menu or item of "rid", looked up before it runs.
struct RidArgs {
  Rid rid;
  static constexpr std::string_view record_name = "ResourceArgs";
  static constexpr auto fields() { return std::tuple{required_arg("rid", &RidArgs::rid)}; }
};

// The items for append and prepend, in the forms that item_list reads.
struct ItemsArgs {
  json items;
  static constexpr std::string_view record_name = "MenuItemsArgs";
  static constexpr auto fields() { return std::tuple{arg("items", &ItemsArgs::items)}; }
};

struct InsertArgs {
  json items;
  // Where insert places the new items; add_items clamps it to the list's length.
  size_t position = 0;
  static constexpr std::string_view record_name = "MenuInsertArgs";
  static constexpr auto fields() {
    return std::tuple{arg("items", &InsertArgs::items), arg("position", &InsertArgs::position)};
  }
};

struct RemoveArgs {
  json item;  // [rid, ...]
  static constexpr std::string_view record_name = "MenuRemoveArgs";
  static constexpr auto fields() { return std::tuple{arg("item", &RemoveArgs::item)}; }
};

struct PositionArgs {
  // Index into the menu's direct items; remove_at answers null when it is past the end.
  size_t position = 0;
  static constexpr std::string_view record_name = "MenuPositionArgs";
  static constexpr auto fields() { return std::tuple{arg("position", &PositionArgs::position)}; }
};

struct IdArgs {
  std::string id;
  static constexpr std::string_view record_name = "MenuIdArgs";
  static constexpr auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
};

struct TextArgs {
  std::string text;
  static constexpr std::string_view record_name = "MenuTextArgs";
  static constexpr auto fields() { return std::tuple{arg("text", &TextArgs::text)}; }
};

struct EnabledArgs {
  bool enabled = true;
  static constexpr std::string_view record_name = "MenuEnabledArgs";
  static constexpr auto fields() { return std::tuple{arg("enabled", &EnabledArgs::enabled)}; }
};

struct CheckedArgs {
  bool checked = false;
  static constexpr std::string_view record_name = "MenuCheckedArgs";
  static constexpr auto fields() { return std::tuple{arg("checked", &CheckedArgs::checked)}; }
};

struct AcceleratorArgs {
  std::string accelerator;
  static constexpr std::string_view record_name = "MenuAcceleratorArgs";
  static constexpr auto fields() {
    return std::tuple{arg("accelerator", &AcceleratorArgs::accelerator)};
  }
};

struct IconArgs {
  json icon;
  static constexpr std::string_view record_name = "MenuIconArgs";
  static constexpr auto fields() { return std::tuple{arg("icon", &IconArgs::icon)}; }
};

// Coordinates of a popup; popup truncates them to whole pixels.
struct At {
  double x = 0;
  double y = 0;
  static constexpr std::string_view record_name = "Position";
  static constexpr auto fields() { return std::tuple{arg("x", &At::x), arg("y", &At::y)}; }
};

struct PopupArgs {
  // The window to show the popup in, named by label; when it has no value, the caller's window is
  // used.
  Lenient<std::string> window;
  json at;  // {x, y} in the view; else at the pointer
  static constexpr std::string_view record_name = "MenuPopupArgs";
  static constexpr auto fields() {
    return std::tuple{arg("window", &PopupArgs::window), arg("at", &PopupArgs::at)};
  }
};

struct WindowMenuArgs {
  std::optional<std::string> window;  // the caller when not given
  static constexpr std::string_view record_name = "WindowMenuArgs";
  static constexpr auto fields() { return std::tuple{arg("window", &WindowMenuArgs::window)}; }
};

// The six kinds new_menu_item accepts; any other kind is refused before the options are read.
bool is_menu_kind(const std::string& kind) {
  return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" ||
         kind == "Icon" || kind == "Predefined";
}

// Declared ahead because item_list and new_menu_item call each other for nested "items".
uint64_t new_menu_item(DesktopState& state, std::string kind, const json& options,
                       const std::optional<Handler>& handler);

// Items as the page lists them: [rid, ...] of an existing item, or the options of a new one.
std::vector<uint64_t> item_list(DesktopState& state, const json& items,
                                const std::optional<Handler>& handler) {
  std::vector<uint64_t> rids;
  // A missing or non-array "items" gives no children and no error.
  if (!items.is_array()) return rids;
  for (const json& item : items) {
    // The [rid, ...] form matches what item_descriptor answers ([rid, id, kind]), so a descriptor
    // the page got earlier can be passed back to reuse that item.
    if (item.is_array() && !item.empty() && item[0].is_number_unsigned()) {
      uint64_t rid = item[0].get<uint64_t>();
      // The rid must name a live menu or item; one of another resource type is refused too.
      if (!find_menu(state, rid))
        throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, rid));
      rids.push_back(rid);
    } else if (item.is_object()) {
      // The kind of a new item shows in which keys its options have.
      std::string kind = item.contains("items")     ? "Submenu"
                         : item.contains("checked") ? "Check"
                         : item.contains("item")    ? "Predefined"
                         : item.contains("icon")    ? "Icon"
                                                    : "MenuItem";
      // New nested items get the handler of the list they are created in.
      rids.push_back(new_menu_item(state, kind, item, handler));
    } else {
      // A bare number, string or empty array is not an item.
      throw AppError::other(texts::BAD_MENU_ITEM);
    }
  }
  return rids;
}

uint64_t new_menu_item(DesktopState& state, std::string kind, const json& options,
                       const std::optional<Handler>& handler) {
  if (!is_menu_kind(kind)) throw AppError::other(fmt::format(texts::UNKNOWN_MENU_KIND, kind));
  auto o = read_op_args<ItemOptions>(options);
  MenuRes menu;
  menu.kind = std::move(kind);
  // The generated id counts from FIRST_RID: if resources->next equals FIRST_RID + 3 at this point,
  // the id is "menu-3".
  menu.id = o.id.empty() ? fmt::format("menu-{}", state.resources->next - FIRST_RID) : o.id;
  menu.text = o.text;
  menu.enabled = o.enabled;
  menu.checked = o.checked;
  menu.accelerator = o.accelerator;
  // A predefined item is named by a string, or by the first key of an object: {"item": {"About":
  // {...}}} gives "About". Anything else leaves it empty.
  menu.predefined = o.item.is_string()                      ? o.item.get<std::string>()
                    : o.item.is_object() && !o.item.empty() ? o.item.begin().key()
                                                            : std::string();
  // An icon given as bytes adds an image resource here, before the menu's own resource is added.
  menu.icon = icon_arg(state, o.icon);
  menu.handler = handler;
  // Children are created, and receive their rids, before the parent is added.
  menu.items = item_list(state, o.items, handler);
  return add_resource(state, std::move(menu));
}

// Answers [rid, id, kind], or null when the rid no longer names a menu or item.
json item_descriptor(DesktopState& state, uint64_t rid) {
  MenuRes* menu = find_menu(state, rid);
  if (menu == nullptr) return nullptr;
  return json::array({rid, menu->id, menu->kind});
}

// Depth-first search in list order through descendants only; the menu itself is not compared. The
// first match wins, and rids that no longer resolve are skipped.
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

// Builds File, Edit, View, Window and Help submenus of predefined items. No handler is attached to
// any of them.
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

// Answers [rid, id]; the rid has just been created, so the look-up finds it.
void answer_menu(const OpCall& call, uint64_t rid) {
  call.answer(json::array({rid, find_menu(call.state, rid)->id}));
}

// The subject of the operations on one menu or item.
struct MenuRef {
  uint64_t rid = 0;
  MenuRes& menu;
};

using MenuTable = OpTable<MenuRef>;

// A change to the model, shown at once in the menu bars.
template <class Args, class F>
MenuTable::Body change(F apply) {
  // The body applies the change, then refreshes the menu bars so windows show it, and answers with
  // nothing.
  return with_args<Args>([apply](const OpCall& call, MenuRef& ref, const Args& a) {
    apply(ref.menu, a);
    refresh_menu_bars(call.state);
    call.answer();
  });
}

// New items at a place of the menu's list, which at(menu, args) gives.
template <class Args, class F>
MenuTable::Body add_items(F at) {
  return with_args<Args>([at](const OpCall& call, MenuRef& ref, const Args& a) {
    // New items inherit this menu's handler.
    std::vector<uint64_t> items = item_list(call.state, a.items, ref.menu.handler);
    // The place is clamped: append gives the list's size, prepend gives 0, and insert at 10 in a
    // 3-item list becomes 3, the same as append.
    size_t place = std::min(at(ref.menu, a), ref.menu.items.size());
    ref.menu.items.insert(ref.menu.items.begin() + static_cast<std::ptrdiff_t>(place),
                          items.begin(), items.end());
    refresh_menu_bars(call.state);
    call.answer();
  });
}

// With a label, only the window of that label gets the menu; without one, every visible window
// does. Hidden windows are skipped. The answer is the descriptor of the first menu replaced, or
// null.
void set_as_menu(const OpCall& call, const MenuRef& ref, const std::optional<std::string>& label) {
  json previous = nullptr;
  for (auto& [id, window] : call.state.windows) {
    if (window->hidden || (label && window->label != *label)) continue;
    // A window whose menu_rid is zero has no menu to report, and only the first replaced menu is
    // reported.
    if (previous.is_null() && window->menu_rid)
      previous = item_descriptor(call.state, window->menu_rid);
    window->menu_rid = ref.rid;
    show_menu_bar(call.state, *window);
  }
  call.answer(previous);
}

// Operations with no subject, tried first by menu_op so that "new" and "create_default" need no
// rid.
const OpTable<>& builder_ops() {
  static const OpTable<> table = {
      {"new", with_args<NewArgs>([](const OpCall& call, const NewArgs& a) {
         answer_menu(call, new_menu_item(call.state, a.kind, a.options,
                                         handler_of(call.caller, a.handler)));
       })},
      {"create_default", [](const OpCall& call) { answer_menu(call, default_menu(call.state)); }},
  };
  return table;
}

const MenuTable& menu_ops() {
  static const MenuTable table = {
      {"append", add_items<ItemsArgs>([](MenuRes& m, const ItemsArgs&) { return m.items.size(); })},
      {"prepend", add_items<ItemsArgs>([](MenuRes&, const ItemsArgs&) { return size_t{0}; })},
      {"insert", add_items<InsertArgs>([](MenuRes&, const InsertArgs& a) { return a.position; })},
      {"remove", change<RemoveArgs>([](MenuRes& m, const RemoveArgs& a) {
         const json& item = a.item;
         // Anything but the [rid, ...] form gives rid 0.
         uint64_t rid = item.is_array() && !item.empty() && item[0].is_number_unsigned()
                            ? item[0].get<uint64_t>()
                            : 0;
         // Removes every occurrence from this menu's direct list only; nested lists are not
         // searched, and the item stays a resource.
         std::erase(m.items, rid);
       })},
      {"remove_at",
       with_args<PositionArgs>([](const OpCall& call, MenuRef& ref, const PositionArgs& a) {
         std::vector<uint64_t>& items = ref.menu.items;
         // Out of range answers null without refreshing.
         if (a.position >= items.size()) return call.answer();
         uint64_t rid = items[a.position];
         items.erase(items.begin() + static_cast<std::ptrdiff_t>(a.position));
         refresh_menu_bars(call.state);
         // Answers the removed item's descriptor; the item itself stays a resource.
         call.answer(item_descriptor(call.state, rid));
       })},
      {"items",
       [](const OpCall& call, MenuRef& ref) {
         json items = json::array();
         // Only direct items are listed; one that no longer resolves shows as null.
         for (uint64_t rid : ref.menu.items) items.push_back(item_descriptor(call.state, rid));
         call.answer(items);
       }},
      {"get", with_args<IdArgs>([](const OpCall& call, MenuRef& ref, const IdArgs& a) {
         auto rid = find_by_id(call.state, ref.menu, a.id);
         call.answer(rid ? item_descriptor(call.state, *rid) : json(nullptr));
       })},
      {"text", [](const OpCall& call, MenuRef& ref) { call.answer(ref.menu.text); }},
      {"set_text", change<TextArgs>([](MenuRes& m, const TextArgs& a) { m.text = a.text; })},
      {"is_enabled", [](const OpCall& call, MenuRef& ref) { call.answer(ref.menu.enabled); }},
      {"set_enabled",
       change<EnabledArgs>([](MenuRes& m, const EnabledArgs& a) { m.enabled = a.enabled; })},
      {"is_checked", [](const OpCall& call, MenuRef& ref) { call.answer(ref.menu.checked); }},
      {"set_checked",
       change<CheckedArgs>([](MenuRes& m, const CheckedArgs& a) { m.checked = a.checked; })},
      {"set_accelerator", change<AcceleratorArgs>([](MenuRes& m, const AcceleratorArgs& a) {
         m.accelerator = a.accelerator;
       })},
      {"set_icon", with_args<IconArgs>([](const OpCall& call, MenuRef& ref, const IconArgs& a) {
         // A null icon clears it; see icon_arg for the other forms.
         ref.menu.icon = icon_arg(call.state, a.icon);
         call.answer();
       })},
      {"popup", with_args<PopupArgs>([](const OpCall& call, MenuRef& ref, const PopupArgs& a) {
         // The popup goes to the caller unless a window label is given, and a label that finds no
         // window is refused.
         WebWindow* window = &call.caller;
         if (a.window.value) {
           window = call.state.find(*a.window.value);
           if (window == nullptr)
             throw AppError::other(fmt::format(texts::WINDOW_NOT_FOUND, *a.window.value));
         }
         std::optional<GdkPoint> at;
         if (a.at.is_object()) {
           auto point = read_op_args<At>(a.at);
           // Fractions are dropped: x 10.7 becomes 10. Without "at", std::nullopt is passed on.
           at = GdkPoint{static_cast<int>(point.x), static_cast<int>(point.y)};
         }
         popup_menu(call.state, *window, ref.menu, at);
         call.answer();
       })},
      {"set_as_window_menu",
       with_args<WindowMenuArgs>([](const OpCall& call, MenuRef& ref, const WindowMenuArgs& a) {
         // With no window given, the caller's own label is used, so only the caller's window gets
         // the menu.
         set_as_menu(call, ref, a.window.value_or(call.caller.label));
       })},
      {"set_as_app_menu",
       [](const OpCall& call, MenuRef& ref) { set_as_menu(call, ref, std::nullopt); }},
  };
  return table;
}

}  // namespace

// A name outside both tables returns false without reading "rid". For the operations of menu_ops,
// the rid is read as required and resolved to a MenuRes before the body runs.
bool menu_op(const OpCall& call) {
  if (builder_ops().run(call)) return true;
  return menu_ops().run_with(call, [](const OpCall& call) {
    uint64_t rid = read_op_args<RidArgs>(call.args).rid.value;
    return MenuRef{rid, resource<MenuRes>(call.state, rid)};
  });
}

}  // namespace orvu::gtk
