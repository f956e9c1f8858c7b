#include "core/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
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

// Wake-ups are handed out by count: a post that finds an unclaimed sleeper claims it
// (notified + 1; a sleeper counts as idle until it wakes), so two posts never count on the same
// sleeper, and a thread whose wait times out with nothing claimed for anyone may retire.
//
// Up to eager_threads, a post that finds no idle thread starts one at once. Past that, a burst of
// short calls is better served by the threads already running (a thread per queued call made
// 512 threads fight over the database for a pipe of point queries): a watch on the timer thread
// starts more only when the queue has waited a whole STARVED_AFTER with no task taken, so long
// work still never holds up short work for longer than that.
struct Runtime::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t notified = 0;
  std::size_t taken = 0;  // tasks taken off the queue so far
  bool watching = false;
  const std::size_t eager_threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());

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
        ++taken;
        lock.unlock();
        run_one(task);
        lock.lock();
      }
      ++idle;
      const bool woken = wake.wait_for(lock, KEEP_ALIVE, [&] { return notified > 0; });
      --idle;
      if (woken) {
        --notified;
        continue;
      }
      --threads;
      return;
    }
  }

  void post(std::function<void()> task) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(task));
    if (idle > notified) {
      ++notified;
      lock.unlock();
      wake.notify_one();
      return;
    }
    if (threads < eager_threads || threads == 0) {
      start_thread(lock);
      return;
    }
    // Threads still busy take queued work as they finish: no wake-up, no new thread.
    if (!watching && threads < MAX_THREADS) {
      watching = true;
      arm_watch(taken);
    }
  }

  // Called with the lock held; returns with it released.
  void start_thread(std::unique_lock<std::mutex>& lock) {
    ++threads;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the task waits for one of the running threads.
      lock.lock();
      --threads;
      if (threads == 0) throw;
      lock.unlock();
    }
  }

  void arm_watch(std::size_t taken_then) {
    auto timer = std::make_shared<asio::steady_timer>(timers.get_executor(), STARVED_AFTER);
    timer->async_wait(
        [this, timer, taken_then](const asio::error_code&) { check_starved(taken_then); });
  }

  // On the timer thread. A queue that nobody took from for a whole period has its threads held
  // by long work: new threads for the waiting tasks, at most a quarter more each period, so that
  // a loaded machine that stalls every thread a moment grows the pool only slowly.
  void check_starved(std::size_t taken_then) {
    std::unique_lock lock(mutex);
    const std::size_t waiting = queue.size() > notified ? queue.size() - notified : 0;
    if (waiting == 0) {
      watching = false;
      return;
    }
    if (taken == taken_then) {
      const std::size_t more = std::min(waiting, std::max<std::size_t>(1, threads / 4));
      for (std::size_t i = 0; i < more && threads < MAX_THREADS; ++i) {
        start_thread(lock);
        lock.lock();
      }
    }
    if (threads >= MAX_THREADS) {
      watching = false;  // the bound is reached: tasks wait for the next free thread
      return;
    }
    arm_watch(taken);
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
