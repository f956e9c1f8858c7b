// The windows with their web views: window "main" and the hidden views, the page bridge in each,
// what a view may navigate to, and scripts run in the page.
#include <glib.h>

#include <filesystem>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/plugins/shell_open.hpp"

namespace orvu::gtk {

namespace {

constexpr std::string_view TARGET = "orvu_desktop_lib::shell";
// Default size of a hidden view when the options give zero or a negative width or height.
constexpr int HIDDEN_WIDTH = 1280;
constexpr int HIDDEN_HEIGHT = 800;

// Matches GClosureNotify, so GLib frees each connection's own copy of the data when the handler is
// disconnected.
template <class T>
void delete_ref(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// Returning FALSE leaves the decision to WebKit's default; every refusal calls ignore and returns
// TRUE. Decision types other than these three pass untouched.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto state = ref->state.lock();
  if (!state) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  WebWindow* window = state->find(ref->id);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A hidden window with its own rule never downloads what it cannot show.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Only windows with their own navigation rule refuse MIME types they cannot show; every other
    // response goes ahead.
    if (window && window->navigation &&
        !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request without a URI is judged as the empty string.
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link to another window: outside addresses go to the system's handler; no window opens.
    if (state->has_plugin(shell::Plugin::ShellOpen) && shell::plugins::is_external_link(target)) {
      // Copied because target views WebKit's string, which the posted task may outlive.
      std::string copy(target);
      core::Runtime::instance().post([copy] {
        try {
          shell::plugins::open_with_system(copy);
        } catch (const AppError& e) {
          log::warn(TARGET, "link not opened: {}", e.display());
        }
      });
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A rule that throws counts as a refusal, since allowed stays false.
  if (window && window->navigation) {
    bool allowed = false;
    try {
      allowed = window->navigation(target);
    } catch (const std::exception& e) {
      log::error(TARGET, "navigation rule failed: {}", e.what());
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The views show our own pages only: a dropped file or a stray link never replaces them.
  if (!is_internal_uri(target, *state)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Returning TRUE tells WebKit the reply belongs to this handler, which handle_page_message must
// then answer.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto state = ref->state.lock();
  if (!state) return FALSE;
  try {
    handle_page_message(*state, ref->id, message, reply);
  } catch (const std::exception& e) {
    // handle_page_message answers every call itself; this is a bug, not a page's error.
    ORVU_FATAL(std::string("page call failed: ") + e.what());
  }
  return TRUE;
}

// TRUE keeps the window open; no state, no listener, no known window or a listener that throws all
// return FALSE, so the window closes.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto state = ref->state.lock();
  if (!state || !state->window_listener) return FALSE;
  WebWindow* window = state->find(ref->id);
  if (!window) return FALSE;
  shell::WindowEvent event;
  event.kind = shell::WindowEvent::Kind::CloseRequested;
  try {
    state->window_listener(*state->shell, window->label, event);
  } catch (const std::exception& e) {
    log::error(TARGET, "window listener failed: {}", e.what());
    return FALSE;
  }
  // The listener sees the event by reference, so a close it prevents shows up here.
  return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto state = ref->state.lock()) forget_window(*state, ref->id);
}

// Stores the new GDK state flags on the window; FALSE lets other handlers see the event.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto state = ref->state.lock()) {
    if (WebWindow* window = state->find(ref->id)) window->window_state = event->new_window_state;
  }
  return FALSE;
}

// Each connection gets a fresh WindowRef copy, freed by delete_ref when GLib drops the handler.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const WindowRef& ref) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new WindowRef(ref),
                        delete_ref<WindowRef>, GConnectFlags(0));
}

// The bridge handler lives in BRIDGE_WORLD, and the signal is detailed with its name; two scripts
// are added at document start in the top frame only, one in the page's world and one in the bridge
// world.
GObjectPtr<WebKitUserContentManager> make_content_manager(const WindowRef& ref) {
  auto content = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), BRIDGE_HANDLER, BRIDGE_WORLD);
  connect(content.get(),
          fmt::format("script-message-with-reply-received::{}", BRIDGE_HANDLER).c_str(),
          on_script_message, ref);
  WebKitUserScript* page =
      webkit_user_script_new(BRIDGE_PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* isolated = webkit_user_script_new_for_world(
      BRIDGE_ISOLATED_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), page);
  webkit_user_content_manager_add_script(content.get(), isolated);
  // The content manager holds its own references, so the creator's are released here.
  webkit_user_script_unref(page);
  webkit_user_script_unref(isolated);
  return content;
}

// The window is stored in state.windows before its first load, so policy callbacks fired by that
// load can find it by id. The returned pointer stays owned by state.windows and is valid until
// forget_window removes the entry.
WebWindow* add_window(DesktopState& state, uint64_t id, const std::string& label, bool hidden,
                      GtkWidget* toplevel, const std::string& url,
                      std::function<bool(std::string_view)> navigation = nullptr) {
  WindowRef ref{state.weak_from_this(), id};
  auto window = std::make_unique<WebWindow>();
  window->id = id;
  window->label = label;
  window->hidden = hidden;
  window->navigation = std::move(navigation);
  window->window = toplevel;
  // Made before the view, since the view takes its content manager only at construction.
  window->content = make_content_manager(ref);
  // Developer tools are off, and scripts cannot open windows on their own.
  auto settings = adopt(webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "enable-developer-extras", FALSE,
      "javascript-can-open-windows-automatically", FALSE, nullptr));
  window->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context.get(), "user-content-manager",
      window->content.get(), "settings", settings.get(), nullptr));
  connect(window->view, "decide-policy", on_decide_policy, ref);
  window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(toplevel), window->box);
  connect(toplevel, "delete-event", on_delete_event, ref);
  connect(toplevel, "destroy", on_destroy, ref);
  connect(toplevel, "window-state-event", on_window_state, ref);
  WebWindow* raw = window.get();
  state.windows.emplace(id, std::move(window));
  webkit_web_view_load_uri(raw->view, url.c_str());
  return raw;
}

}  // namespace

// Must run on the main thread; the page URL is PAGE_ORIGIN, a slash, then config.url.
WebWindow* create_main_window(DesktopState& state, uint64_t id,
                              const context::WindowConfig& config) {
  ORVU_ASSERT_MAIN_THREAD();
  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(toplevel);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.size.width),
                              static_cast<int>(config.size.height));
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_size) {
    hints.min_width = static_cast<int>(config.min_size->width);
    hints.min_height = static_cast<int>(config.min_size->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_size) {
    hints.max_width = static_cast<int>(config.max_size->width);
    hints.max_height = static_cast<int>(config.max_size->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  // Geometry hints are set only when a minimum or maximum size is given.
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  const context::AppDescription& description = state.context->description;
  // The icon is used only when the bytes fill the size exactly: 32 by 32 needs 32*32*4 = 4096
  // bytes, one RGBA byte each, with rows 128 bytes apart; any other length leaves the window
  // without an icon.
  if (description.icon_rgba.size() ==
      static_cast<size_t>(description.icon_width) * description.icon_height * 4) {
    GBytesPtr pixels(g_bytes_new(description.icon_rgba.data(), description.icon_rgba.size()));
    auto icon = adopt(gdk_pixbuf_new_from_bytes(
        pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(description.icon_width),
        static_cast<int>(description.icon_height), static_cast<int>(description.icon_width * 4)));
    gtk_window_set_icon(window, icon.get());
  }
  std::string url = fmt::format("{}/{}", context::PAGE_ORIGIN, config.url);
  WebWindow* web = add_window(state, id, config.label, false, toplevel, url);
  // Maximize and fullscreen are requested before the first show.
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible) {
    gtk_widget_show_all(toplevel);
    if (config.focus) gtk_window_present(window);
  } else {
    // An invisible window still shows its box and view, so showing the toplevel later displays the
    // page at once.
    gtk_widget_show_all(web->box);
  }
  return web;
}

// A width or height of zero uses HIDDEN_WIDTH or HIDDEN_HEIGHT; options.navigation becomes the
// window's own navigation rule.
WebWindow* create_hidden_view(DesktopState& state, uint64_t id, const std::string& label,
                              const std::string& url, shell::HiddenWindowOptions options) {
  ORVU_ASSERT_MAIN_THREAD();
  GtkWidget* offscreen = gtk_offscreen_window_new();
  gtk_window_set_title(GTK_WINDOW(offscreen), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(offscreen),
                              options.width > 0 ? options.width : HIDDEN_WIDTH,
                              options.height > 0 ? options.height : HIDDEN_HEIGHT);
  WebWindow* window =
      add_window(state, id, label, true, offscreen, url, std::move(options.navigation));
  // Shown, though never on screen: a view that is not shown is throttled.
  gtk_widget_show_all(offscreen);
  return window;
}

// Without a callback the script runs with no result. With one, the callback is moved to the heap
// and owned by the completion, which frees it after calling it once.
void run_page_script(WebWindow& window, const std::string& script, shell::ScriptCallback done) {
  ORVU_ASSERT_MAIN_THREAD();
  if (!done) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  auto* callback = new shell::ScriptCallback(std::move(done));
  webkit_web_view_evaluate_javascript(
      window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<shell::ScriptCallback> done(static_cast<shell::ScriptCallback*>(data));
        GErrorHolder error;
        auto value = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, error.out()));
        shell::ScriptResult outcome;
        // On failure ok stays false and value holds the error message.
        if (error) {
          outcome.value = error.message("");
        } else {
          // A result with no JSON form, such as undefined, is reported as "null".
          GCharPtr json(value ? jsc_value_to_json(value.get(), 0) : nullptr);
          outcome.ok = true;
          outcome.value = json ? json.get() : "null";
        }
        try {
          (*done)(std::move(outcome));
        } catch (const std::exception& e) {
          log::error(TARGET, "script callback failed: {}", e.what());
        }
      },
      callback);
}

// Removes the window from the map before telling the listener, so the listener no longer finds it;
// the label is moved out, so it still reaches the listener.
void forget_window(DesktopState& state, uint64_t id) {
  ORVU_ASSERT_MAIN_THREAD();
  auto it = state.windows.find(id);
  if (it == state.windows.end()) return;
  std::unique_ptr<WebWindow> window = std::move(it->second);
  state.windows.erase(it);
  state.release_label(window->label, id);
  window->content.reset();
  if (state.window_listener) {
    shell::WindowEvent event;
    event.kind = shell::WindowEvent::Kind::Destroyed;
    try {
      state.window_listener(*state.shell, window->label, event);
    } catch (const std::exception& e) {
      log::error(TARGET, "window listener failed: {}", e.what());
    }
  }
  // Ends the run once: only after start-up is ready, when the last window goes, and gtk_main_quit
  // is called only from inside a running main loop.
  if (state.windows.empty() && state.ready && !state.finished) {
    state.finished = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
}

}  // namespace orvu::gtk
