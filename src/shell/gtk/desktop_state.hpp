// Internals of the GTK desktop shared by its source files: the window records, the state of
// the desktop and the entry points between its parts.
//
// Thread safety: everything here belongs to the main thread (the functions assert it), except
// `labels` (under labels_mutex) and next_id, which the Shell operations of other threads read and
// reserve.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/shell.hpp"

namespace orvu::context {
struct AppContext;
struct WindowConfig;
}  // namespace orvu::context

namespace orvu::gtk {

class GtkDesktop;
struct DesktopState;

// What a signal handler of a window needs to find it again: never a raw window pointer, since
// the window may be gone when a late callback arrives.
struct WindowRef {
  std::weak_ptr<DesktopState> state;
  uint64_t id = 0;
};

struct WebWindow {
  uint64_t id = 0;
  std::string label;
  bool hidden = false;
  GtkWidget* window = nullptr;  // a GtkWindow, or a GtkOffscreenWindow for a hidden view
  GtkWidget* box = nullptr;     // holds an optional menu bar above the view
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  std::set<std::string, std::less<>> listening;  // events the page listens for
  GtkWidget* menu_bar = nullptr;
  uint64_t menu_rid = 0;  // the menu shown as the window's menu bar
  GdkWindowState window_state = GdkWindowState(0);
  // A hidden window's own navigation rule; downloads are refused where one is set.
  std::function<bool(std::string_view url)> navigation;
};

// Answers one page call, from any thread, exactly once.
using PageReply = std::function<void(bool ok, nlohmann::json value)>;

struct PluginResources;

struct DesktopState : std::enable_shared_from_this<DesktopState> {
  GtkDesktop* shell = nullptr;
  std::vector<std::string> args;
  std::vector<shell::Plugin> plugins;
  shell::SecondInstanceCallback second_instance;
  std::vector<std::pair<std::string, shell::SchemeHandler>> async_schemes;
  shell::WindowEventListener window_listener;
  shell::SetupHook setup_hook;
  shell::Dispatcher dispatcher;
  const context::AppContext* context = nullptr;

  std::unique_ptr<SingleInstance> instance;
  GObjectPtr<WebKitWebContext> web_context;
  std::map<uint64_t, std::unique_ptr<WebWindow>> windows;
  bool ready = false;
  bool finished = false;
  bool restart_requested = false;
  std::shared_ptr<PluginResources> resources;  // shared: its type is complete in one file only
  GObjectPtr<GApplication> notifier;  // registered for notifications; nullptr without a bus

  std::atomic<uint64_t> next_id{1};
  mutable std::mutex labels_mutex;
  std::map<std::string, uint64_t, std::less<>> labels;

  DesktopState();
  ~DesktopState();

  bool has_plugin(shell::Plugin plugin) const;
  WebWindow* find(uint64_t id) const;
  WebWindow* find(std::string_view label) const;
  // Reserves a label for a window about to be created; 0 when the label is taken.
  uint64_t reserve_label(std::string_view label);
  void release_label(std::string_view label, uint64_t id);
};

// web_context.cpp
void setup_web_context(DesktopState& state);
// Whether a view may show the address: the program's own schemes and local documents.
bool is_internal_uri(std::string_view uri, const DesktopState& state);

// web_view.cpp
WebWindow* create_main_window(DesktopState& state, uint64_t id, const context::WindowConfig& cfg);
WebWindow* create_hidden_view(DesktopState& state, uint64_t id, const std::string& label,
                              const std::string& url, shell::HiddenWindowOptions options = {});
// Runs a script in the page's world; done (optional) gets the result on the main thread.
void run_page_script(WebWindow& window, const std::string& script,
                     shell::ScriptCallback done = nullptr);
// The window was destroyed: forget it, tell the listener, end the loop when none is left.
void forget_window(DesktopState& state, uint64_t id);

// calls.cpp
void handle_page_message(DesktopState& state, uint64_t window_id, JSCValue* message,
                         WebKitScriptMessageReply* reply);

// plugin_router.cpp: the operations that need the display. False when key is not one of them.
bool run_gtk_plugin_call(DesktopState& state, WebWindow& caller, std::string_view key,
                         const nlohmann::json& args, const PageReply& reply);

// plugin_resources.cpp
void destroy_plugin_resources(DesktopState& state);
std::shared_ptr<PluginResources> make_plugin_resources();

// plugin_notification.cpp: the GApplication through which notifications go; nullptr where none
// can be registered.
GObjectPtr<GApplication> register_notifier();

}  // namespace orvu::gtk
