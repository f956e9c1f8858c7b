// The GTK desktop: the DesktopBuilder and Shell of the program on GTK 3 and WebKitGTK 4.1.
//
// Window "main" is a GTK window with one web view that loads orvu-app://localhost/index.html
// from the embedded assets; hidden web views sit in GtkOffscreenWindows (a view in no window is
// throttled). All views share one web context whose storage lives in the app data folder's
// "webview" folder, with the schemes "orvu-app" (the page), "asset" (files of the asset scope)
// and the asynchronous schemes that start-up registers. Page calls pass the access table of the
// application context before they reach a plug-in operation or the dispatcher.
//
// Thread safety: the DesktopBuilder operations, build(), ready() and the accessors of GTK
// objects belong to the main thread, the one that made the desktop (asserted). The Shell
// operations may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace orvu::gtk {

struct DesktopState;

class GtkDesktop final : public shell::DesktopBuilder, public shell::Shell {
 public:
  // args: the process's command line, program path first.
  explicit GtkDesktop(std::vector<std::string> args);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // DesktopBuilder
  void plugin(shell::Plugin plugin) override;
  void on_second_instance(shell::SecondInstanceCallback callback) override;
  void register_async_scheme(std::string scheme, shell::SchemeHandler handler) override;
  void on_window_event(shell::WindowEventListener listener) override;
  void setup(shell::SetupHook hook) override;
  void set_dispatcher(shell::Dispatcher dispatcher) override;
  int run(const context::AppContext& context) override;

  // The steps of run(), for tests that turn the main loop themselves.
  // Initialises GTK and the plug-ins in order; the exit code when this is a later launch.
  std::optional<int> build(const context::AppContext& context);
  // Creates the windows of the description, then calls the set-up hook.
  void ready();
  // True once the last window is gone.
  bool finished() const;

  // Shell
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool emit_to(std::string_view window, std::string_view event,
               const nlohmann::ordered_json& payload) override;
  std::vector<std::string> window_labels() override;
  bool destroy_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  bool create_hidden_window(std::string_view label, std::string_view url,
                            shell::HiddenWindowOptions options = {}) override;
  bool evaluate_script(std::string_view label, std::string_view script,
                       shell::ScriptCallback done) override;

  // GTK objects of a window (main thread; nullptr when there is no such window).
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  std::shared_ptr<DesktopState> state_;
};

}  // namespace orvu::gtk
