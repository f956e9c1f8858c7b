// Plug-in operations that the GTK shell carries out itself, called by the page: dialogs that
// answer when the user closes them, a window menu whose item reaches the page's handler, images,
// and the operations that exist only on another desktop.
#include <gtest/gtest.h>

#include "shell/desktop_harness.hpp"
#include "shell/plugins/desktop_support.hpp"

namespace orvu::test {
namespace {

using nlohmann::json;

// Adds two helpers for calls that stay pending until the user acts, such as dialogs, which
// `run_js` would wait on until its limit. `begin` sends the call and `answer` collects the result
// under the same name. Each name should be used once per page: a reused name would return the
// earlier answer at once.
class PluginOpsTest : public DesktopTest {
 protected:
  // Starts a call without waiting for its answer; the answer lands in window.__answers[name].
  void begin(const std::string& name, const std::string& cmd, const json& args) {
    // The promise from invoke is not awaited, so `run_js` returns as soon as the call is sent.
    // Names are inserted through `json(name).dump()`, so any text becomes a valid quoted
    // JavaScript key.
    JsResult r = run_js(main_view(),
                        "window.__answers = window.__answers || {};"
                        "window.__ORVU__.invoke(" +
                            json(cmd).dump() + ", " + args.dump() +
                            ").then((v) => { window.__answers[" + json(name).dump() +
                            "] = {value: v}; }, (e) => { window.__answers[" + json(name).dump() +
                            "] = {error: String(e)}; });"
                            "return true;");
    // A fatal assertion inside a void helper only leaves `begin`; the test goes on and reports the
    // failure.
    ASSERT_TRUE(r.ok) << r.error;
  }
  // Polls the page until `window.__answers[name]` exists and returns either `{"value": v}` or
  // `{"error": text}`. If the scaled limit runs out, it returns the last value read, normally
  // null, so the test's comparison fails instead of hanging.
  json answer(const std::string& name) {
    JsResult r;
    spin_until([&] {
      r = run_js(main_view(),
                 "return (window.__answers || {})[" + json(name).dump() + "] || null;");
      // The answer is wrapped in an object, so a call that resolves to null or false still counts
      // as having answered.
      return r.ok && !r.value.is_null();
    });
    return r.value;
  }
};

// Returns the last visible message dialog among all toplevel windows, or null. Hidden dialogs are
// skipped, so a dialog that has been answered but not yet destroyed no longer counts.
GtkWidget* find_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  }
  // Frees only the list; the windows in it stay as they are.
  g_list_free(windows);
  return found;
}

// Each case opens a dialog from the page and checks its title and its parent window. It then
// answers the way a user would and compares what the page's promise received: ask gives true for
// yes and false for no, confirm gives true for OK and false when the window is closed, and message
// gives the button's label.
TEST_F(PluginOpsTest, MessageDialogsAnswerWithTheUsersChoice) {
  start();
  struct Case {
    const char* op;
    gint response;
    json expected;
  };
  const std::vector<Case> cases = {
      {"ask", GTK_RESPONSE_YES, true},    {"ask", GTK_RESPONSE_NO, false},
      {"confirm", GTK_RESPONSE_OK, true}, {"confirm", GTK_RESPONSE_DELETE_EVENT, false},
      {"message", GTK_RESPONSE_OK, "Ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The names d0 to d4 are distinct, so each case reads its own answer and not an earlier one.
    std::string name = "d" + std::to_string(n++);
    begin(name, std::string("plugin:dialog|") + c.op,
          {{"message", "Replace the file?"}, {"title", "Orvu"}, {"kind", "warning"}});
    GtkWidget* dialog = nullptr;
    // The dialog appears only after the call has crossed the bridge, so the loop keeps turning
    // until it is visible.
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Orvu");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), desktop().gtk_window("main"));
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    EXPECT_EQ(answer(name), (json{{"value", c.expected}}));
    // The loop waits for this dialog to disappear before the next case, so that `find_dialog`
    // cannot return it again.
    EXPECT_TRUE(spin_until([&] { return find_dialog() == nullptr; }));
  }
}

// The page builds a menu whose items report to a channel handler, makes it the window menu and
// reads it back. Judging by the assertions, each item record is an array with the id at index 1
// and the kind at index 2. `previous` is null because the window had no menu before.
TEST_F(PluginOpsTest, WindowMenuItemReachesThePagesHandler) {
  start();
  JsResult made = run_js(main_view(), R"(
    window.__clicked = [];
    const handler = window.__ORVU__.channel((id) => window.__clicked.push(id));
    const [rid] = await window.__ORVU__.invoke('plugin:menu|new', {kind: 'Menu', handler,
      options: {items: [{text: 'File', items: [{id: 'export', text: 'Export'},
                                               {item: 'Separator'},
                                               {id: 'auto', text: 'Auto sync', checked: false}]}]}});
    const previous = await window.__ORVU__.invoke('plugin:menu|set_as_window_menu', {rid});
    const items = await window.__ORVU__.invoke('plugin:menu|items', {rid, kind: 'Menu'});
    const found = await window.__ORVU__.invoke('plugin:menu|get', {rid, kind: 'Menu', id: 'auto'});
    return {rid, previous, items, found};)");
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_TRUE(made.value["previous"].is_null());
  // There is one top-level entry, the "File" item, which holds the submenu.
  ASSERT_EQ(made.value["items"].size(), 1u);
  EXPECT_EQ(made.value["items"][0][2], "Submenu");
  EXPECT_EQ(made.value["found"][1], "auto");
  EXPECT_EQ(made.value["found"][2], "Check");

  // The menu bar sits above the page; activating its items is what a click does.
  GtkWindow* window = desktop().gtk_window("main");
  // Layout expected here: the window's child is a box whose first child is the menu bar. The bar's
  // first item is "File", and its submenu holds Export, the separator and Auto sync, in that
  // order.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  ASSERT_TRUE(GTK_IS_MENU_BAR(children->data));
  GtkWidget* bar = GTK_WIDGET(children->data);
  g_list_free(children);
  GList* top = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkWidget* file = GTK_WIDGET(top->data);
  g_list_free(top);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(file)), "File");
  GList* entries =
      gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(file))));
  ASSERT_EQ(g_list_length(entries), 3u);
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(entries, 0)));
  // Setting the check item active stands in for a click on it. Together with the Export
  // activation, the handler should receive "export" and then "auto".
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(g_list_nth_data(entries, 2)), TRUE);
  g_list_free(entries);

  JsResult clicked;
  // Channel messages reach the page asynchronously, so the loop polls until both ids have arrived.
  ASSERT_TRUE(spin_until([&] {
    clicked = run_js(main_view(), "return window.__clicked;");
    return clicked.ok && clicked.value.size() == 2;
  }));
  EXPECT_EQ(clicked.value, (json{"export", "auto"}));
  // The menu's rid is spliced into the script through `dump()`. The check item is fetched again by
  // id, so its checked state must reflect the toggle made from the GTK side.
  JsResult checked = run_js(main_view(), R"(
    const [rid] = await window.__ORVU__.invoke('plugin:menu|get',
        {rid: )" + made.value["rid"].dump() + R"(, kind: 'Menu', id: 'auto'});
    return await window.__ORVU__.invoke('plugin:menu|is_checked', {rid, kind: 'Check'});)");
  EXPECT_EQ(checked.value, true) << checked.error;
}

// A 2×2 image needs 2 × 2 × 4 = 16 RGBA bytes. After `resources|close` the rid is gone, so a later
// `size` call on it fails with "resource not found".
TEST_F(PluginOpsTest, ImagesAndOperationsOfOtherDesktops) {
  start();
  JsResult image = run_js(main_view(), R"(
    const rid = await window.__ORVU__.invoke('plugin:image|new',
        {rgba: [1,2,3,4, 5,6,7,8, 9,10,11,12, 13,14,15,16], width: 2, height: 2});
    const size = await window.__ORVU__.invoke('plugin:image|size', {rid});
    const rgba = await window.__ORVU__.invoke('plugin:image|rgba', {rid});
    await window.__ORVU__.invoke('plugin:resources|close', {rid});
    let after;
    try { await window.__ORVU__.invoke('plugin:image|size', {rid}); after = 'still there'; }
    catch (e) { after = String(e); }
    return {size, rgba, after};)");
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.value["size"], (json{{"width", 2}, {"height", 2}}));
  EXPECT_EQ(image.value["rgba"], (json{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(image.value["after"].get<std::string>().starts_with("resource not found"))
      << image.value;

  // Three bytes where 2 × 2 × 4 = 16 are required is refused as a size mismatch.
  JsResult wrong =
      invoke(main_view(), "plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 2}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "the pixels do not match the size");

  // A path outside the allowed places is refused, and the refusal names the path.
  JsResult outside = invoke(main_view(), "plugin:image|from_path", {{"path", "/etc/hostname"}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.error, "forbidden path: /etc/hostname");

  // Every key in the list must refuse with its own text. `rid` 1 is passed so that a missing
  // argument is not the reason for the refusal.
  for (std::string_view key : shell::plugins::unsupported_on_this_desktop()) {
    JsResult r = invoke(main_view(), std::string(key), {{"rid", 1}});
    EXPECT_FALSE(r.ok) << key;
    EXPECT_EQ(r.error, shell::plugins::unsupported_text(key));
  }
}

// Every query of the window and webview groups answers; a name missing from a group's table
// would answer "not found" instead.
TEST_F(PluginOpsTest, EveryWindowAndWebviewQueryAnswers) {
  // Each query is sent with label "main", the only window here.
  start();
  const std::vector<std::string> queries = {"window|title",
                                            "window|is_maximized",
                                            "window|is_minimized",
                                            "window|is_fullscreen",
                                            "window|is_always_on_top",
                                            "window|is_focused",
                                            "window|is_decorated",
                                            "window|is_resizable",
                                            "window|is_maximizable",
                                            "window|is_minimizable",
                                            "window|is_closable",
                                            "window|is_visible",
                                            "window|is_enabled",
                                            "window|inner_size",
                                            "window|outer_size",
                                            "window|inner_position",
                                            "window|outer_position",
                                            "window|scale_factor",
                                            "window|theme",
                                            "window|cursor_position",
                                            "window|current_monitor",
                                            "window|primary_monitor",
                                            "window|available_monitors",
                                            "window|monitor_from_point",
                                            "window|get_all_windows",
                                            "webview|get_all_webviews",
                                            "webview|webview_position",
                                            "webview|webview_size",
                                            "webview|internal_toggle_devtools"};
  for (const std::string& op : queries) {
    // `ok` means only that the query answered; its value is not checked here.
    JsResult r = invoke(main_view(), "plugin:" + op, {{"label", "main"}});
    EXPECT_TRUE(r.ok) << op << ": " << r.error;
  }
  // With no label, the listing holds exactly the one window "main", and `is_minimizable` still
  // answers true.
  EXPECT_EQ(invoke(main_view(), "plugin:window|get_all_windows", json::object()).value,
            (json{"main"}));
  EXPECT_EQ(invoke(main_view(), "plugin:window|is_minimizable", json::object()).value, true);
}

// The texts with which the operations refuse what the page sent, argument records and resource
// look-ups included.
TEST_F(PluginOpsTest, RefusalsKeepTheirTexts) {
  // The tray is created first, and its rid is used below in two ways. As a menu rid it must not be
  // found, and a second tray with the id "sync" must be refused.
  start();
  JsResult tray = invoke(main_view(), "plugin:tray|new", {{"options", {{"id", "sync"}}}});
  ASSERT_TRUE(tray.ok) << tray.error;
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  // Arguments may sit at the top level or under "options", and both forms are checked. A `rid`
  // that is not a number counts as missing, and a zoom of 0 or below is invalid.
  const std::vector<Case> cases = {
      {"plugin:window|is_decorated", {{"label", "nowhere"}}, "window not found: nowhere"},
      {"plugin:window|set_title", {{"value", 5}}, "invalid argument `value`"},
      {"plugin:window|set_title", {{"options", {{"value", true}}}}, "invalid argument `value`"},
      {"plugin:webview|set_webview_zoom", {{"value", 0}}, "invalid zoom factor"},
      {"plugin:webview|set_webview_zoom", {{"options", {{"value", -1}}}}, "invalid zoom factor"},
      {"plugin:event|listen",
       {{"event", "no spaces"}},
       "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|emit", {{"event", 5}}, "invalid argument `event`"},
      {"plugin:dialog|message", {{"options", {{"title", 5}}}}, "invalid argument `title`"},
      {"plugin:image|size", json::object(), "missing resource `rid`"},
      {"plugin:image|size", {{"rid", "one"}}, "missing resource `rid`"},
      {"plugin:image|size", {{"rid", 99}}, "resource not found: 99"},
      {"plugin:image|new", {{"rgba", "%%"}, {"width", 1}, {"height", 1}}, "invalid image bytes"},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3, 4}}, {"width", 2}, {"height", 1}},
       "the pixels do not match the size"},
      {"plugin:menu|new", {{"kind", "Ribbon"}}, "unknown menu kind `Ribbon`"},
      {"plugin:menu|new", {{"options", {{"items", json::array({5})}}}}, "invalid menu item"},
      {"plugin:menu|new",
       {{"options", {{"items", json::array({json::array({99})})}}}},
       "resource not found: 99"},
      {"plugin:menu|text", json::object(), "missing resource `rid`"},
      {"plugin:menu|text", {{"rid", tray.value[0]}}, "resource not found: " + tray.value[0].dump()},
      {"plugin:menu|popup", {{"rid", 99}}, "resource not found: 99"},
      {"plugin:tray|set_title", json::object(), "missing resource `rid`"},
      {"plugin:tray|new", {{"options", {{"id", "sync"}}}}, "a tray icon with id `sync` exists"},
      {"plugin:tray|set_menu", {{"rid", tray.value[0]}, {"menu", 99}}, "resource not found: 99"},
  };
  // EXPECT rather than ASSERT, so every case runs and each wrong text is reported together with
  // its command and arguments.
  for (const Case& c : cases) {
    JsResult r = invoke(main_view(), c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(r.error, c.error) << c.cmd << " " << c.args;
  }
}

}  // namespace
}  // namespace orvu::test
