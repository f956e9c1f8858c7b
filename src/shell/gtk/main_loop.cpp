#include "shell/gtk/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/error.hpp"

namespace orvu::gtk {

namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
bool g_scheduled = false;
// Written when a desktop is made, read by every thread that posts.
std::atomic<std::thread::id> g_main_thread;

// One drain per wake-up keeps the order of posting: GLib gives no order among separate idles.
gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(g_mutex);
      if (g_tasks.empty()) {
        g_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // No exception may cross into GLib; a task that throws is a bug.
      ORVU_FATAL(std::string("uncaught exception on the main loop: ") + e.what());
    }
  }
}

}  // namespace

void set_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread.load();
}

void post_to_main(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(g_mutex);
    g_tasks.push_back(std::move(task));
    schedule = !std::exchange(g_scheduled, true);
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

void run_on_main(std::function<void()> task) {
  if (on_main_thread())
    task();
  else
    post_to_main(std::move(task));
}

}  // namespace orvu::gtk
