// The Shell port: what the core asks of a desktop shell. The GTK shell implements it for the
// desktop, the headless front-end for tests and scripts. The core never sees GUI types.
//
// Thread safety: every operation may be called from any thread; an implementation moves the work
// to its own main loop where it must.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the page of every window that listens.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Sends an event to one window's page; false when no such window exists.
  virtual bool emit_to(std::string_view window, std::string_view event,
                       const nlohmann::json& payload) = 0;

  // Labels of the windows that hold a web view.
  virtual std::vector<std::string> window_labels() = 0;
  // Destroys a window without a close request; false when it could not be destroyed.
  virtual bool destroy_window(std::string_view label) = 0;
  // Asks for the input focus; false when the window does not exist.
  virtual bool focus_window(std::string_view label) = 0;
  // Asks a window to close (raises a close request).
  virtual bool close_window(std::string_view label) = 0;
};

// The process's shell, installed at start-up by the front-end; nullptr before.
Shell* current_shell();
void set_current_shell(Shell* shell);

}  // namespace orvu::shell
