// Start-up and run: environment, logger, then the desktop shell or the headless front-end.
//
// run() hands a desktop shell, in this order, its plug-ins (single-instance first, so that a
// later launch hands over before anything else starts), the "pyodide" scheme, the window-event
// listener, the set-up hook and the command dispatcher; builds the application context on a
// thread with an 8 MiB stack; and gives the main thread to the shell's event loop.
//
// Thread safety: prepare_process() and run() are called once, from main(), on the main thread.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace orvu::app {

// Start-up steps that come before any front-end and any worker thread: the global state of the
// HTTP and git libraries, the .env file and the logger.
void prepare_process();

// The headless front-end over stdin/stdout, after the same database set-up as the window.
int run_headless_main();

// The desktop: returns the exit code when the event loop ends, or 0 at once in a later launch
// that handed its command line to the running instance.
int run(shell::DesktopBuilder& builder);

// The registrations of run(), in their order, without building or running anything.
void configure_desktop(shell::DesktopBuilder& builder);

// A later launch reached the running instance (after the deep-link plug-in saw its arguments):
// focuses window "main" and logs the number of arguments, the program path included.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace orvu::app
