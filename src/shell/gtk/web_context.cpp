// The web context that every view shares, its storage, and its URI schemes: the page, the
// files of the asset scope and the asynchronous schemes that start-up registers.
#include <glib.h>

#include "context/app_context.hpp"
#include "core/app_data.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_loop.hpp"

namespace orvu::gtk {

namespace {

// Log target shared by every log line this file writes.
constexpr std::string_view TARGET = "orvu_desktop_lib::shell";

// Pieces of a URI as split_uri cuts them; has_query tells a URI ending in a bare "?" (empty query,
// true) from one with no query at all (false).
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
    // No "/", "?" or "#" after the host means nothing is left, and the path becomes "/" below.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is cut first, so a "?" inside the fragment never starts a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  parts.path = rest.empty() ? "/" : std::string(rest);
  return parts;
}

// Runs on the main thread through SchemeAnswer; the status goes out with no reason phrase, and a
// Content-Type header, matched without regard to case, also sets the response's content type.
void finish_request(WebKitURISchemeRequest* request, const shell::SchemeResponse& answer) {
  GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One request's answer: given once from any thread, finished on the main thread; a request
// that nobody answered gets a 500 instead of hanging the page.
class SchemeAnswer {
 public:
  // Takes its own reference on the request, so the request outlives the scheme callback that
  // received it.
  explicit SchemeAnswer(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), GObjectUnref{}) {}
  // Runs when the last shared owner goes, often on a worker thread; both the final release and any
  // fallback 500 are moved onto the main thread.
  ~SchemeAnswer() {
    // The last reference goes with the last task, so the request is let go on the main thread.
    post_to_main([request = std::move(request_), answered = answered_.load()] {
      if (!answered) finish_request(request.get(), {500, {{"Content-Type", "text/plain"}}, {}});
    });
  }
  // Only the first call counts: exchange returns true for every later call, and those responses
  // are dropped.
  void send(shell::SchemeResponse response) {
    if (answered_.exchange(true)) return;
    post_to_main([request = request_, response = std::move(response)] {
      finish_request(request.get(), response);
    });
  }

 private:
  // Shared by the tasks that carry it to the main thread (a task must be copyable).
  std::shared_ptr<WebKitURISchemeRequest> request_;
  // Atomic because send may race from several threads and the destructor reads it from whichever
  // thread drops the last owner.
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

// A weak pointer, so a registered scheme does not keep the desktop state alive; once the state is
// gone every request gets a 404.
struct SchemeRef {
  std::weak_ptr<DesktopState> state;
  // Only on_async_request reads this; the page and asset schemes register with 0.
  size_t handler = 0;  // index into async_schemes
};

// Answers only host "localhost"; decoding and serving run on the runtime's worker, and the
// lambda's copy of answer keeps the request open until it replies or, if dropped, the destructor
// sends a 500.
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
    // A malformed percent escape gets a 404 rather than a 500.
    if (!decoded) {
      answer->send(not_found());
      return;
    }
    answer->send(from_asset(context::serve_page(app->assets, app->description.csp, *decoded)));
  });
}

// The app data folder is resolved here on the main thread; without one, every asset request is a
// 404.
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
  // The path goes to serve_asset_file still percent-encoded, as split_uri left it.
  core::Runtime::instance().post([answer, app, app_data = *app_data, path = parts.path] {
    shell::SchemeResponse response =
        from_asset(context::serve_asset_file(app->description.asset_scope, app_data, path));
    // The page fetches previews and figures from its own origin.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(context::PAGE_ORIGIN));
    answer->send(std::move(response));
  });
}

// Hands the request to the handler registered at the index in SchemeRef; the handler gets a
// callback it may call from any thread, and only its first answer is sent.
void on_async_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* ref = static_cast<SchemeRef*>(data);
  auto answer = std::make_shared<SchemeAnswer>(request);
  auto state = ref->state.lock();
  // The index is checked on each request against the current list, so a shrunken list yields a 404
  // and never reads past the end.
  if (!state || ref->handler >= state->async_schemes.size()) {
    answer->send(not_found());
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  UriParts parts = split_uri(uri);
  shell::SchemeRequest incoming;
  incoming.uri = uri;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method is treated as GET.
  incoming.method = method ? method : "GET";
  incoming.path = parts.path;
  incoming.query = parts.query;
  incoming.has_query = parts.has_query;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // Every window is checked and the last match wins; a view that matches no window leaves the
    // label empty.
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
  // Owned by WebKit from here on: the destroy callback below frees it when the context drops the
  // scheme.
  auto* ref = new SchemeRef{state.weak_from_this(), handler};
  webkit_web_context_register_uri_scheme(
      state.web_context.get(), scheme.c_str(), callback, ref,
      [](gpointer data) { delete static_cast<SchemeRef*>(data); });
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(state.web_context.get());
  // Registered as secure and CORS-enabled, so the page's origin can fetch from these schemes.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace

// Scheme names are compared exactly, so the match is case-sensitive.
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

// async_schemes must be complete before this runs: each entry is registered with its position,
// which on_async_request later uses as the index.
void setup_web_context(DesktopState& state) {
  ORVU_ASSERT_MAIN_THREAD();
  auto app_data = core::resolve_app_data_dir();
  GObjectPtr<WebKitWebsiteDataManager> data;
  // Without an app data folder the storage is ephemeral and nothing persists past the run.
  if (app_data) {
    // Local storage, cookies and caches persist from run to run, inside the app data folder.
    std::string base = (*app_data / "webview").string();
    data = adopt(webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                                 "base-cache-directory", (base + "/cache").c_str(),
                                                 nullptr));
  } else {
    data = adopt(webkit_website_data_manager_new_ephemeral());
  }
  state.web_context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  register_scheme(state, std::string(context::PAGE_SCHEME), on_page_request, 0);
  register_scheme(state, std::string(context::ASSET_SCHEME), on_asset_request, 0);
  for (size_t i = 0; i < state.async_schemes.size(); ++i)
    register_scheme(state, state.async_schemes[i].first, on_async_request, i);
}

}  // namespace orvu::gtk
