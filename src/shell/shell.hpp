// The Shell port: what the core asks of a desktop shell. The GTK shell implements it for the
// desktop, the headless front-end for tests and scripts. The core never sees GUI types.
//
// DesktopBuilder is the other half: what start-up hands a desktop shell before its event loop
// runs (plug-ins in order, custom URI schemes, the window-event listener, the set-up hook, the
// command dispatcher), in the order in which start-up registers them.
//
// Thread safety: every Shell operation may be called from any thread; an implementation moves
// the work to its own main loop where it must, and never makes a worker wait for that loop.
// Window events, the second-launch callback and the set-up hook run on the shell's main thread.
// A DesktopBuilder is used from the main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::core {
struct Call;
}
namespace orvu::context {
struct AppContext;
}

namespace orvu::shell {

// The outcome of a script run in a window's page: the value as JSON text, or the error.
struct ScriptResult {
  bool ok = false;
  std::string value;  // JSON text when ok, the error message otherwise
};
using ScriptCallback = std::function<void(ScriptResult)>;

// How a hidden window is made. Its downloads and new windows are always refused.
struct HiddenWindowOptions {
  std::string title;
  int width = 1280;  // logical pixels
  int height = 800;
  // Decides each navigation of the window's frames (true allows it), on the shell's main
  // thread; without one the shell's own rule for its pages applies.
  std::function<bool(std::string_view url)> navigation;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the page of every window that listens for it. The payload is written in
  // its own key order (a record's field order; a plain nlohmann::json comes sorted).
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Sends an event to one window's page; false when no such window exists.
  virtual bool emit_to(std::string_view window, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;

  // A snapshot of the labels of the windows that hold a web view.
  virtual std::vector<std::string> window_labels() = 0;
  // Destroys a window without a close request; false when it could not be destroyed.
  virtual bool destroy_window(std::string_view label) = 0;
  // Asks for the input focus; false when the window does not exist.
  virtual bool focus_window(std::string_view label) = 0;
  // Asks a window to close (raises a close request).
  virtual bool close_window(std::string_view label) = 0;

  // Opens a web view that is never shown, loading url, with the given label. It runs at full
  // speed and has no grant of its own: its page can call nothing. False when the label is taken
  // or the shell has no display.
  virtual bool create_hidden_window(std::string_view /*label*/, std::string_view /*url*/,
                                    HiddenWindowOptions /*options*/ = {}) {
    return false;
  }
  // Runs script in the top frame of the window's page; done gets the result once, on any
  // thread. False (and no callback) when no such window exists.
  virtual bool evaluate_script(std::string_view /*label*/, std::string_view /*script*/,
                               ScriptCallback /*done*/) {
    return false;
  }
};

// The process's shell, installed at start-up by the front-end; nullptr before.
Shell* current_shell();
void set_current_shell(Shell* shell);

// The shell's plug-ins, by the names start-up registers them with.
enum class Plugin {
  SingleInstance,
  DeepLink,
  Dialog,
  Fs,
  Notification,
  ShellOpen,
  Updater,
  Process
};
std::string_view plugin_name(Plugin plugin);  // "single-instance", "deep-link", ...

// A request of a custom URI scheme, as the handler sees it.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string path;   // as it stands in the URI (still percent-encoded)
  std::string query;  // without "?"; empty when the URI has none
  bool has_query = false;
  std::string webview;  // label of the requesting web view; empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
};

// Answers a request once, from any thread. A responder dropped without an answer answers 500.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

// A window event that the listener sees. Events other than these two are not passed on.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind = Kind::CloseRequested;

  // For CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

using WindowEventListener = std::function<void(Shell&, std::string_view window, WindowEvent&)>;
// A later launch's whole command line (program path first) and its working folder.
using SecondInstanceCallback =
    std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>;
// Throws AppError when the application cannot start.
using SetupHook = std::function<void()>;
// The command dispatcher: false when it does not know the command (the call is then answered
// by the shell with the not-found text).
using Dispatcher = std::function<bool(core::Call call, Shell* shell)>;

class DesktopBuilder {
 public:
  virtual ~DesktopBuilder() = default;

  // Plug-ins are initialised in the order of these calls when run() builds the application.
  virtual void plugin(Plugin plugin) = 0;
  virtual void on_second_instance(SecondInstanceCallback callback) = 0;
  // A scheme whose handler may answer later, from any thread.
  virtual void register_async_scheme(std::string scheme, SchemeHandler handler) = 0;
  virtual void on_window_event(WindowEventListener listener) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void set_dispatcher(Dispatcher dispatcher) = 0;

  // Builds the application around the context (a later launch hands its command line to the
  // running instance here and gets 0 back), creates the windows, calls the set-up hook and
  // runs the event loop until no window is left. Returns the process's exit code.
  virtual int run(const context::AppContext& context) = 0;
};

}  // namespace orvu::shell
