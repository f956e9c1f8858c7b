// The runtime: where command tasks and other work off the main thread run, and the executor for
// timers.
//
// Work posted here may block for as long as it needs (database, files, git, HTTP, a shell run, a
// model stream): the pool is elastic. A task that finds no idle thread gets a new one at once
// while the pool is small; past that, when the queue has gone STARVED_AFTER with no task taken
// (its threads held by long work), every waiting task gets a new one, up to a large bound. So
// short work never waits behind long work for long, and a burst of short work is taken by the
// threads already running. Threads idle for a while retire. Only past the bound does a task wait
// for the next free thread.
//
// Delayed work waits on a timer (asio's, on one thread of its own) and then runs on the pool,
// so a long task never holds up the other timers.
//
// Thread safety: post() and post_after() may be called from any thread. The runtime is never
// destroyed: the process ends with _exit while its threads may still run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace orvu::core {

class Runtime {
 public:
  static constexpr std::size_t MAX_THREADS = 512;
  static constexpr std::chrono::seconds KEEP_ALIVE{10};
  static constexpr std::chrono::milliseconds STARVED_AFTER{20};

  // The process-wide runtime, started on first use.
  static Runtime& instance();

  void post(std::function<void()> task);
  // Posts task to the pool once delay has passed.
  void post_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Threads of the pool at this moment, idle ones included (for tests and diagnostics).
  std::size_t threads() const;

 private:
  Runtime();
  struct State;
  State* state_;
};

// Ends the process with `code` once standard output and the log are flushed, without exit
// handlers or static destructors: threads of the runtime may still be running (an install, a
// stream), and the libraries' exit-time clean-up (OpenSSL, libgit2, libcurl) would pull their
// state from under them.
[[noreturn]] void end_process(int code);

}  // namespace orvu::core
