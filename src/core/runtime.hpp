// The runtime: where command tasks and other work off the main thread run, and the executor for
// timers.
//
// Work posted here may block for as long as it needs (database, files, git, HTTP, a shell run, a
// model stream): the pool is elastic. A task that finds no idle thread gets a new one, up to a
// large bound, so short work never waits behind long work; threads idle for a while retire.
// Only past the bound does a task wait for the next free thread.
//
// Timer handlers run on one thread of their own and must stay short: long work they start is
// posted to the pool.
//
// Thread safety: post() and executor() may be called from any thread. The runtime is never
// destroyed: the process ends with _exit while its threads may still run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <asio/io_context.hpp>

namespace orvu::core {

class Runtime {
 public:
  static constexpr std::size_t MAX_THREADS = 512;
  static constexpr std::chrono::seconds KEEP_ALIVE{10};

  // The process-wide runtime, started on first use.
  static Runtime& instance();

  void post(std::function<void()> task);
  asio::io_context::executor_type executor();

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
