// Waiting primitives of the hidden-window runners: a lock and a limiter that serve their
// waiters first come, first served (std::mutex promises no order), and a one-shot reply that
// one side sends and the other awaits with a time limit.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvu::sandbox::internal {

// Up to `slots` holders at once; later ones wait in the order they came.
class FairLimiter {
 public:
  explicit FairLimiter(std::uint64_t slots) : slots_(slots) {}
  void acquire() {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = next_++;
    changed_.wait(lock, [&] { return ticket < served_ + slots_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++served_;
    }
    changed_.notify_all();
  }
  // How many have asked so far, holding or waiting.
  std::uint64_t arrivals() {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t slots_;
  std::uint64_t next_ = 0;
  std::uint64_t served_ = 0;
};

// Holds a FairLimiter until released or destroyed.
class LimiterHold {
 public:
  explicit LimiterHold(FairLimiter& limiter) : limiter_(&limiter) { limiter_->acquire(); }
  ~LimiterHold() { release(); }
  LimiterHold(const LimiterHold&) = delete;
  LimiterHold& operator=(const LimiterHold&) = delete;
  void release() {
    if (limiter_) limiter_->release();
    limiter_ = nullptr;
  }

 private:
  FairLimiter* limiter_;
};

struct Outcome {
  bool ok = false;
  std::string text;
};

// The receiving end of a one-shot reply; the sender holds the same object.
class OneShot {
 public:
  // False when a value was sent already.
  bool send(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_ = std::move(outcome);
    }
    arrived_.notify_all();
    return true;
  }
  std::optional<Outcome> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<Outcome> value_;
};

}  // namespace orvu::sandbox::internal
