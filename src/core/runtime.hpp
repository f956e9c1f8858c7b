// The runtime: the pool of worker threads on which command tasks run, and the executor for
// timers. Handlers may block (database, files, git, HTTP) because the pool is sized for it.
//
// Thread safety: post() and executor() may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include <asio/thread_pool.hpp>

namespace orvu::core {

class Runtime {
 public:
  static constexpr unsigned WORKERS = 32;

  // The process-wide runtime, started on first use.
  static Runtime& instance();

  void post(std::function<void()> task);
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  Runtime();
  asio::thread_pool pool_;
};

}  // namespace orvu::core
