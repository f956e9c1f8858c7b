#include "core/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include <memory>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace orvu::core {

// Wake-ups are handed out by count: a post that finds an idle thread claims it (idle - 1,
// notified + 1), so two posts never count on the same sleeper, and a thread whose wait times
// out with nothing claimed for anyone may retire.
struct Runtime::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t notified = 0;

  asio::io_context timers;
  asio::executor_work_guard<asio::io_context::executor_type> timers_kept{timers.get_executor()};

  void run_one(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      // Tasks answer their own failures; one that escapes is a bug, but it must not end the
      // thread that other work is queued on.
      std::fprintf(stderr, "orvu: a background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "orvu: a background task failed\n");
    }
    task = nullptr;  // captures go before the thread sleeps
  }

  void work() {
    pthread_setname_np(pthread_self(), "orvu-worker");
    std::unique_lock lock(mutex);
    for (;;) {
      while (!queue.empty()) {
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        run_one(task);
        lock.lock();
      }
      ++idle;
      if (wake.wait_for(lock, KEEP_ALIVE, [&] { return notified > 0; })) {
        --notified;
        continue;
      }
      --idle;
      --threads;
      return;
    }
  }

  void post(std::function<void()> task) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(task));
    if (idle > 0) {
      --idle;
      ++notified;
      lock.unlock();
      wake.notify_one();
      return;
    }
    if (threads >= MAX_THREADS) return;  // the next thread that frees up takes it
    ++threads;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the task waits for one of the running threads.
      lock.lock();
      --threads;
      if (threads == 0) throw;
    }
  }
};

Runtime::Runtime() : state_(new State) {
  std::thread([s = state_] {
    pthread_setname_np(pthread_self(), "orvu-timers");
    s->timers.run();
  }).detach();
}

Runtime& Runtime::instance() {
  // Never destroyed: detached tasks may still run while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::post(std::function<void()> task) {
  state_->post(std::move(task));
}

void Runtime::post_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(state_->timers.get_executor(), delay);
  timer->async_wait([this, timer, task = std::move(task)](const asio::error_code&) mutable {
    post(std::move(task));
  });
}

std::size_t Runtime::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace orvu::core
