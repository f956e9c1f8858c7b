// Start-up and run: environment, logger, then the desktop shell or the headless front-end.
//
// Thread safety: run() is called once, from main(), on the main thread.
#pragma once

namespace orvu::app {

// Start-up steps that come before any front-end: the .env file and the logger.
void prepare_process();

// The headless front-end over stdin/stdout, after the same database set-up as the window.
int run_headless_main();

}  // namespace orvu::app
