// Work for the GTK main loop from any thread. Everything GTK and WebKit happens on the main
// thread; replies, events and stream messages of worker threads come here.
//
// Thread safety: post_to_main() may be called from any thread. Tasks run on the main thread in
// the order in which they were posted, never inside post_to_main() itself.
#pragma once

#include <functional>

#include "core/error.hpp"

namespace orvu::gtk {

// Marks the calling thread as the main thread; called when the desktop is made, before any
// work of the main thread.
void set_main_thread();
bool on_main_thread();

// At the entry of what belongs to the main thread: a call from another thread is a bug.
#define ORVU_ASSERT_MAIN_THREAD() ORVU_ASSERT(::orvu::gtk::on_main_thread())

void post_to_main(std::function<void()> task);

// Runs task now when called on the main thread, else posts it.
void run_on_main(std::function<void()> task);

}  // namespace orvu::gtk
