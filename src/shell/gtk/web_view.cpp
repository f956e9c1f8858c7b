// The web context, its URI schemes, and the windows with their web views.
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
#include "shell/gtk/main_loop.hpp"
#include "shell/plugins/shell_open.hpp"

namespace orvu::gtk {

namespace {

constexpr std::string_view TARGET = "orvu_desktop_lib::shell";
constexpr int HIDDEN_WIDTH = 1280;
constexpr int HIDDEN_HEIGHT = 800;

template <class T>
void delete_ref(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// --- URI scheme requests ----------------------------------------------------------------------

struct UriParts {
  std::string scheme;
  std::string host;
  std::string path;  // still percent-encoded
  std::string query;
  bool has_query = false;
};

UriParts split_uri(std::string_view uri) {
  UriParts parts;
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return parts;
  parts.scheme = std::string(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    parts.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  parts.path = rest.empty() ? "/" : std::string(rest);
  return parts;
}

void finish_request(WebKitURISchemeRequest* request, const shell::SchemeResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One request's answer: given once from any thread, finished on the main thread; a request
// that nobody answered gets a 500 instead of hanging the page.
class SchemeAnswer {
 public:
  explicit SchemeAnswer(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeAnswer() {
    WebKitURISchemeRequest* request = request_;
    bool answered = answered_.load();
    post_to_main([request, answered] {
      if (!answered) finish_request(request, {500, {{"Content-Type", "text/plain"}}, {}});
      g_object_unref(request);
    });
  }
  void send(shell::SchemeResponse response) {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    post_to_main([request, response = std::move(response)] {
      finish_request(request, response);
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

shell::SchemeResponse from_asset(context::AssetResponse response) {
  shell::SchemeResponse answer;
  answer.status = response.status;
  answer.headers = std::move(response.headers);
  answer.body = std::move(response.body);
  return answer;
}

shell::SchemeResponse not_found() {
  return {404, {{"Content-Type", "text/plain"}}, {}};
}

struct SchemeRef {
  std::weak_ptr<DesktopState> state;
  size_t handler = 0;  // index into async_schemes
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* ref = static_cast<SchemeRef*>(data);
  auto answer = std::make_shared<SchemeAnswer>(request);
  auto state = ref->state.lock();
  UriParts parts = split_uri(webkit_uri_scheme_request_get_uri(request));
  if (!state || parts.host != "localhost") {
    answer->send(not_found());
    return;
  }
  const context::AppContext* app = state->context;
  core::Runtime::instance().post([answer, app, path = parts.path] {
    std::optional<std::string> decoded = context::percent_decode(path);
    if (!decoded) {
      answer->send(not_found());
      return;
    }
    answer->send(from_asset(context::serve_page(app->assets, app->description.csp, *decoded)));
  });
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* ref = static_cast<SchemeRef*>(data);
  auto answer = std::make_shared<SchemeAnswer>(request);
  auto state = ref->state.lock();
  UriParts parts = split_uri(webkit_uri_scheme_request_get_uri(request));
  auto app_data = core::resolve_app_data_dir();
  if (!state || parts.host != "localhost" || !app_data) {
    answer->send(not_found());
    return;
  }
  const context::AppContext* app = state->context;
  core::Runtime::instance().post([answer, app, app_data = *app_data, path = parts.path] {
    shell::SchemeResponse response =
        from_asset(context::serve_asset_file(app->description.asset_scope, app_data, path));
    // The page fetches previews and figures from its own origin.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(context::PAGE_ORIGIN));
    answer->send(std::move(response));
  });
}

void on_async_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* ref = static_cast<SchemeRef*>(data);
  auto answer = std::make_shared<SchemeAnswer>(request);
  auto state = ref->state.lock();
  if (!state || ref->handler >= state->async_schemes.size()) {
    answer->send(not_found());
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  UriParts parts = split_uri(uri);
  shell::SchemeRequest incoming;
  incoming.uri = uri;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method ? method : "GET";
  incoming.path = parts.path;
  incoming.query = parts.query;
  incoming.has_query = parts.has_query;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    for (const auto& [id, window] : state->windows) {
      if (window->view == view) incoming.webview = window->label;
    }
  }
  try {
    state->async_schemes[ref->handler].second(
        incoming, [answer](shell::SchemeResponse response) { answer->send(std::move(response)); });
  } catch (const std::exception& e) {
    log::error(TARGET, "scheme handler failed: {}", e.what());
    answer->send({500, {{"Content-Type", "text/plain"}}, {}});
  }
}

void register_scheme(DesktopState& state, const std::string& scheme,
                     WebKitURISchemeRequestCallback callback, size_t handler) {
  auto* ref = new SchemeRef{state.weak_from_this(), handler};
  webkit_web_context_register_uri_scheme(
      state.web_context, scheme.c_str(), callback, ref,
      [](gpointer data) { delete static_cast<SchemeRef*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// --- windows ----------------------------------------------------------------------------------

bool is_internal_uri(std::string_view uri, const DesktopState& state) {
  UriParts parts = split_uri(uri);
  if (parts.scheme == context::PAGE_SCHEME || parts.scheme == context::ASSET_SCHEME ||
      parts.scheme == "about" || parts.scheme == "data" || parts.scheme == "blob")
    return true;
  for (const auto& [scheme, handler] : state.async_schemes) {
    if (parts.scheme == scheme) return true;
  }
  return false;
}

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
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link to another window: outside addresses go to the system's handler; no window opens.
    if (state->has_plugin(shell::Plugin::ShellOpen) && shell::plugins::is_external_link(target)) {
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
  return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto state = ref->state.lock()) forget_window(*state, ref->id);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto state = ref->state.lock()) {
    if (WebWindow* window = state->find(ref->id)) window->window_state = event->new_window_state;
  }
  return FALSE;
}

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const WindowRef& ref) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new WindowRef(ref),
                        delete_ref<WindowRef>, GConnectFlags(0));
}

WebKitUserContentManager* make_content_manager(const WindowRef& ref) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER,
                                                                         BRIDGE_WORLD);
  connect(content, fmt::format("script-message-with-reply-received::{}", BRIDGE_HANDLER).c_str(),
          on_script_message, ref);
  WebKitUserScript* page =
      webkit_user_script_new(BRIDGE_PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* isolated = webkit_user_script_new_for_world(
      BRIDGE_ISOLATED_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, isolated);
  webkit_user_script_unref(page);
  webkit_user_script_unref(isolated);
  return content;
}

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
  window->content = make_content_manager(ref);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "enable-developer-extras", FALSE,
      "javascript-can-open-windows-automatically", FALSE, nullptr);
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              state.web_context, "user-content-manager",
                                              window->content, "settings", settings, nullptr));
  g_object_unref(settings);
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

void setup_web_context(DesktopState& state) {
  auto app_data = core::resolve_app_data_dir();
  WebKitWebsiteDataManager* data = nullptr;
  if (app_data) {
    // Local storage, cookies and caches persist from run to run, inside the app data folder.
    std::string base = (*app_data / "webview").string();
    data =
        webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                        "base-cache-directory", (base + "/cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  state.web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_scheme(state, std::string(context::PAGE_SCHEME), on_page_request, 0);
  register_scheme(state, std::string(context::ASSET_SCHEME), on_asset_request, 0);
  for (size_t i = 0; i < state.async_schemes.size(); ++i)
    register_scheme(state, state.async_schemes[i].first, on_async_request, i);
}

WebWindow* create_main_window(DesktopState& state, uint64_t id,
                              const context::WindowConfig& config) {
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
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  const context::AppDescription& description = state.context->description;
  if (description.icon_rgba.size() ==
      static_cast<size_t>(description.icon_width) * description.icon_height * 4) {
    GBytes* pixels = g_bytes_new(description.icon_rgba.data(), description.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(description.icon_width),
        static_cast<int>(description.icon_height), static_cast<int>(description.icon_width * 4));
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  std::string url = fmt::format("{}/{}", context::PAGE_ORIGIN, config.url);
  WebWindow* web = add_window(state, id, config.label, false, toplevel, url);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible) {
    gtk_widget_show_all(toplevel);
    if (config.focus) gtk_window_present(window);
  } else {
    gtk_widget_show_all(web->box);
  }
  return web;
}

WebWindow* create_hidden_view(DesktopState& state, uint64_t id, const std::string& label,
                              const std::string& url, shell::HiddenWindowOptions options) {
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

void run_page_script(WebWindow& window, const std::string& script, shell::ScriptCallback done) {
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
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        shell::ScriptResult outcome;
        if (error) {
          outcome.value = error->message;
          g_error_free(error);
        } else {
          char* json = value ? jsc_value_to_json(value, 0) : nullptr;
          outcome.ok = true;
          outcome.value = json ? json : "null";
          g_free(json);
        }
        if (value) g_object_unref(value);
        try {
          (*done)(std::move(outcome));
        } catch (const std::exception& e) {
          log::error(TARGET, "script callback failed: {}", e.what());
        }
      },
      callback);
}

void forget_window(DesktopState& state, uint64_t id) {
  auto it = state.windows.find(id);
  if (it == state.windows.end()) return;
  std::unique_ptr<WebWindow> window = std::move(it->second);
  state.windows.erase(it);
  state.release_label(window->label, id);
  g_object_unref(window->content);
  if (state.window_listener) {
    shell::WindowEvent event;
    event.kind = shell::WindowEvent::Kind::Destroyed;
    try {
      state.window_listener(*state.shell, window->label, event);
    } catch (const std::exception& e) {
      log::error(TARGET, "window listener failed: {}", e.what());
    }
  }
  if (state.windows.empty() && state.ready && !state.finished) {
    state.finished = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
}

}  // namespace orvu::gtk
