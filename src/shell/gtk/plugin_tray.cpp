// Plug-in operations of the group tray: tray icons with a tooltip, a title and a menu, whose
// clicks reach the page's handler.
#include "shell/gtk/plugin_ops.hpp"
#include "shell/gtk/plugin_resources.hpp"

// GTK 3's status icon is deprecated, but it is the tray that a plain GTK 3 program has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace orvu::gtk {

namespace {

using nlohmann::json;

struct TrayOptions {
  std::string id;
  std::optional<bool> menu_on_left;
  std::optional<bool> show_menu_on_left;  // the older name of menuOnLeftClick
  std::string tooltip;
  std::string title;
  json icon;  // see icon_arg
  json menu;  // the rid of a menu
  static constexpr std::string_view record_name = "TrayIconOptions";
  static constexpr auto fields() {
    using R = TrayOptions;
    return std::tuple{arg("id", &R::id),
                      arg("menuOnLeftClick", &R::menu_on_left),
                      arg("showMenuOnLeftClick", &R::show_menu_on_left),
                      arg("tooltip", &R::tooltip),
                      arg("title", &R::title),
                      arg("icon", &R::icon),
                      arg("menu", &R::menu)};
  }
};

struct NewArgs {
  json options = json::object();
  json handler;
  static constexpr std::string_view record_name = "NewTrayArgs";
  static constexpr auto fields() {
    return std::tuple{arg("options", &NewArgs::options), arg("handler", &NewArgs::handler)};
  }
};

struct IdArgs {
  std::string id;
  static constexpr std::string_view record_name = "TrayIdArgs";
  static constexpr auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
};

// Every other operation acts on the tray icon of "rid", looked up before it runs.
struct RidArgs {
  Rid rid;
  static constexpr std::string_view record_name = "ResourceArgs";
  static constexpr auto fields() { return std::tuple{required_arg("rid", &RidArgs::rid)}; }
};

struct IconArgs {
  json icon;
  static constexpr std::string_view record_name = "TrayIconArgs";
  static constexpr auto fields() { return std::tuple{arg("icon", &IconArgs::icon)}; }
};

struct MenuArgs {
  json menu;  // a rid, or [rid, id]; anything else takes the menu away
  static constexpr std::string_view record_name = "TrayMenuArgs";
  static constexpr auto fields() { return std::tuple{arg("menu", &MenuArgs::menu)}; }
};

struct TooltipArgs {
  std::string tooltip;
  static constexpr std::string_view record_name = "TrayTooltipArgs";
  static constexpr auto fields() { return std::tuple{arg("tooltip", &TooltipArgs::tooltip)}; }
};

struct TitleArgs {
  std::string title;
  static constexpr std::string_view record_name = "TrayTitleArgs";
  static constexpr auto fields() { return std::tuple{arg("title", &TitleArgs::title)}; }
};

struct VisibleArgs {
  bool visible = true;
  static constexpr std::string_view record_name = "TrayVisibleArgs";
  static constexpr auto fields() { return std::tuple{arg("visible", &VisibleArgs::visible)}; }
};

struct LeftClickArgs {
  std::optional<bool> on_left;
  std::optional<bool> show;  // the older name of onLeft
  static constexpr std::string_view record_name = "TrayLeftClickArgs";
  static constexpr auto fields() {
    return std::tuple{arg("onLeft", &LeftClickArgs::on_left), arg("show", &LeftClickArgs::show)};
  }
};

struct TempDirArgs {
  std::string path;
  static constexpr std::string_view record_name = "TrayTempDirArgs";
  static constexpr auto fields() { return std::tuple{arg("path", &TempDirArgs::path)}; }
};

struct TrayRef {
  std::weak_ptr<DesktopState> state;
  uint64_t rid = 0;
};

// The rid is looked up again on every click because the tray may have been closed since its
// signals were connected; a rid that is gone, or no longer a tray, is ignored without a message.
void on_tray_click(DesktopState& state, uint64_t rid, const char* button) {
  auto it = state.resources->table.find(rid);
  if (it == state.resources->table.end()) return;
  TrayRes* tray = std::get_if<TrayRes>(&it->second);
  if (tray == nullptr) return;
  // The page hears of every click, left or right, before any menu is shown, and whether or not a
  // menu follows.
  notify(state, tray->handler, json{{"type", "Click"}, {"id", tray->id}, {"button", button}});
  // A right click always goes on to the menu; a left click does so only when menu_on_left is set.
  if (std::string_view(button) != "Right" && !tray->menu_on_left) return;
  // The menu rid may have been closed after it was attached, in which case find_menu gives nullptr
  // and nothing pops up.
  MenuRes* menu = tray->menu ? find_menu(state, *tray->menu) : nullptr;
  if (menu == nullptr) return;
  // The menu's items act on the window labelled "main", or on window id 0 when there is no such
  // window.
  WebWindow* main = state.find(std::string_view("main"));
  popup_at_pointer(state, *menu, main ? main->id : 0);
}

// When icon_arg yields no image the current icon is kept; an image rid that is not an ImageRes
// makes resource() throw RESOURCE_NOT_FOUND.
void set_tray_icon(DesktopState& state, TrayRes& tray, const json& value) {
  std::optional<uint64_t> icon = icon_arg(state, value);
  if (!icon) return;
  auto pixbuf = pixbuf_of(resource<ImageRes>(state, *icon));
  gtk_status_icon_set_from_pixbuf(tray.icon.get(), pixbuf.get());
}

// A menu argument: the rid of a menu (checked), or none.
std::optional<uint64_t> menu_arg(DesktopState& state, const json& menu) {
  // Only unsigned JSON numbers name a menu: null, strings, negative numbers and floats all mean
  // "no menu" rather than an error.
  if (!menu.is_number_unsigned()) return std::nullopt;
  uint64_t rid = menu.get<uint64_t>();
  // find_menu accepts any MenuRes, whatever its kind, so the rid of a single item passes this
  // check too.
  if (!find_menu(state, rid)) throw AppError::other(fmt::format(texts::RESOURCE_NOT_FOUND, rid));
  return rid;
}

void connect_clicks(DesktopState& state, uint64_t rid, GtkStatusIcon* icon) {
  // Each signal gets its own heap TrayRef, deleted by the destroy notify when that handler is
  // disconnected, so neither connection frees the other's data.
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(
        icon, signal, callback, new TrayRef{state.weak_from_this(), rid},
        [](gpointer data, GClosure*) { delete static_cast<TrayRef*>(data); }, GConnectFlags(0));
  };
  // "activate" is GTK's left-click signal; the unary plus turns the captureless lambda into the
  // plain function pointer that G_CALLBACK needs.
  connect("activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
            auto* ref = static_cast<TrayRef*>(data);
            // The weak reference is empty if the state is not owned by a shared_ptr or is already
            // gone; then the click does nothing.
            if (auto s = ref->state.lock()) on_tray_click(*s, ref->rid, "Left");
          }));
  // "popup-menu" passes the button and the event time as well, hence the two guint parameters.
  connect("popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
            auto* ref = static_cast<TrayRef*>(data);
            if (auto s = ref->state.lock()) on_tray_click(*s, ref->rid, "Right");
          }));
}

uint64_t new_tray(const OpCall& call, const NewArgs& a) {
  DesktopState& state = call.state;
  auto o = read_op_args<TrayOptions>(a.options);
  TrayRes tray;
  // The default id numbers trays from the counter's offset past FIRST_RID: with next at 2^32 + 3
  // it is "tray-3".
  tray.id = o.id.empty() ? fmt::format("tray-{}", state.resources->next - FIRST_RID) : o.id;
  // Ids must be unique among all trays; the check runs before the GTK icon exists, so a taken id
  // creates nothing.
  for (const auto& [rid, res] : state.resources->table) {
    if (auto* other = std::get_if<TrayRes>(&res); other && other->id == tray.id)
      throw AppError::other(fmt::format(texts::TRAY_ID_TAKEN, tray.id));
  }
  // From here on, if a later step throws, the local TrayRes is destroyed and its deleter hides and
  // unrefs the icon, so nothing reaches the table.
  tray.icon.reset(gtk_status_icon_new());
  tray.handler = handler_of(call.caller, a.handler);
  // menuOnLeftClick wins over the older showMenuOnLeftClick; when both are absent the menu opens
  // on a left click.
  tray.menu_on_left = o.menu_on_left.value_or(o.show_menu_on_left.value_or(true));
  tray.tooltip = o.tooltip;
  tray.title = o.title;
  // Empty texts are skipped here.
  if (!tray.tooltip.empty()) gtk_status_icon_set_tooltip_text(tray.icon.get(), o.tooltip.c_str());
  if (!tray.title.empty()) gtk_status_icon_set_title(tray.icon.get(), o.title.c_str());
  set_tray_icon(state, tray, o.icon);
  tray.menu = menu_arg(state, o.menu);
  // The raw pointer is taken before the move; moving the unique_ptr into the table keeps the same
  // GtkStatusIcon, so it stays valid.
  GtkStatusIcon* icon = tray.icon.get();
  uint64_t rid = add_resource(state, std::move(tray));
  // Signals are connected only once the rid is known, since each TrayRef stores it.
  connect_clicks(state, rid, icon);
  // The icon is shown only after it is fully set up and in the table.
  gtk_status_icon_set_visible(icon, TRUE);
  return rid;
}

// The tray icon of "id", or the end of the table.
auto find_by_id(DesktopState& state, const std::string& id) {
  // The scan goes in rid order and stops at the first tray with that id; new_tray keeps ids
  // unique, so there is at most one.
  auto& table = state.resources->table;
  auto it = table.begin();
  for (; it != table.end(); ++it) {
    if (auto* tray = std::get_if<TrayRes>(&it->second); tray && tray->id == id) break;
  }
  return it;
}

const OpTable<>& builder_ops() {
  static const OpTable<> table = {
      {"new", with_args<NewArgs>([](const OpCall& call, const NewArgs& a) {
         uint64_t rid = new_tray(call, a);
         call.answer(json::array({rid, resource<TrayRes>(call.state, rid).id}));
       })},
      {"get_by_id", with_args<IdArgs>([](const OpCall& call, const IdArgs& a) {
         auto it = find_by_id(call.state, a.id);
         // An unknown id is not an error: the call is answered with no value.
         if (it == call.state.resources->table.end()) return call.answer();
         call.answer(json::array({it->first, a.id}));
       })},
      {"remove_by_id", with_args<IdArgs>([](const OpCall& call, const IdArgs& a) {
         auto it = find_by_id(call.state, a.id);
         // Erasing destroys the TrayRes, whose deleter takes the icon off the tray and drops it;
         // an unknown id is answered all the same.
         if (it != call.state.resources->table.end()) call.state.resources->table.erase(it);
         call.answer();
       })},
  };
  return table;
}

using TrayTable = OpTable<TrayRes>;

// A change to the tray icon, answered with nothing.
template <class Args, class F>
TrayTable::Body change(F apply) {
  // The answer is sent only after apply returns, so an apply that throws leaves the call
  // unanswered here.
  return with_args<Args>([apply](const OpCall& call, TrayRes& tray, const Args& a) {
    apply(call.state, tray, a);
    call.answer();
  });
}

const TrayTable& tray_ops() {
  static const TrayTable table = {
      {"set_icon", change<IconArgs>([](DesktopState& state, TrayRes& tray, const IconArgs& a) {
         set_tray_icon(state, tray, a.icon);
       })},
      {"set_menu", change<MenuArgs>([](DesktopState& state, TrayRes& tray, const MenuArgs& a) {
         // For a non-empty array only element 0 is used; an empty array, or a first element that
         // is not an unsigned number, removes the menu.
         bool pair = a.menu.is_array() && !a.menu.empty();
         tray.menu = menu_arg(state, pair ? a.menu[0] : a.menu);
       })},
      {"set_tooltip", change<TooltipArgs>([](DesktopState&, TrayRes& tray, const TooltipArgs& a) {
         tray.tooltip = a.tooltip;
         // Unlike new_tray, an empty tooltip is passed to GTK here, which clears it.
         gtk_status_icon_set_tooltip_text(tray.icon.get(), tray.tooltip.c_str());
       })},
      {"set_title", change<TitleArgs>([](DesktopState&, TrayRes& tray, const TitleArgs& a) {
         tray.title = a.title;
         gtk_status_icon_set_title(tray.icon.get(), tray.title.c_str());
       })},
      {"set_visible", change<VisibleArgs>([](DesktopState&, TrayRes& tray, const VisibleArgs& a) {
         // Visibility is set on GTK only; TrayRes keeps no copy of it.
         gtk_status_icon_set_visible(tray.icon.get(), a.visible);
       })},
      {"set_show_menu_on_left_click",
       change<LeftClickArgs>([](DesktopState&, TrayRes& tray, const LeftClickArgs& a) {
         // Same rule as new_tray: onLeft over show, true when neither is given.
         tray.menu_on_left = a.on_left.value_or(a.show.value_or(true));
       })},
      // Icons are handed to GTK as pixels; no temporary files are written.
      {"set_temp_dir_path",
       change<TempDirArgs>(
           [](DesktopState&, TrayRes& tray, const TempDirArgs& a) { tray.temp_dir = a.path; })},
  };
  return table;
}

}  // namespace

// Calls that need no rid (new, get_by_id, remove_by_id) are tried first; every other operation is
// run against the tray named by the required "rid".
bool tray_op(const OpCall& call) {
  if (builder_ops().run(call)) return true;
  return tray_ops().run_with(call, [](const OpCall& call) -> TrayRes& {
    // A rid that is missing or is not a tray makes resource() throw RESOURCE_NOT_FOUND before the
    // operation body runs.
    return resource<TrayRes>(call.state, read_op_args<RidArgs>(call.args).rid.value);
  });
}

}  // namespace orvu::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
