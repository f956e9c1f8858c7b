// The bytes a stream channel may have on the way to a page that has not taken them yet. A
// sender that would go past the limit waits until the page has taken enough, so a paused page
// slows the stream down (and through it the server) instead of filling memory.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvu::shell {

// A stream's messages waiting for a page, at most (one larger message always goes alone).
inline constexpr std::size_t CHANNEL_BYTES_ON_THE_WAY = 8 * 1024 * 1024;
// A page that takes nothing for this long is taken to be gone (as long as a model server may
// stay silent).
inline constexpr std::chrono::minutes CHANNEL_PATIENCE{10};

class ChannelBudget {
 public:
  explicit ChannelBudget(std::size_t limit = CHANNEL_BYTES_ON_THE_WAY) : limit_(limit) {}

  // Takes n bytes once they fit; false when stopped, or when nothing was released for
  // `patience` (the page is taken to be gone).
  bool acquire(std::size_t n, std::chrono::milliseconds patience);
  void release(std::size_t n);
  // Every wait and every later acquire() answers false.
  void stop();

  std::size_t held() const;
  std::size_t waiting() const;  // senders waiting for room

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  std::size_t releases_ = 0;
  bool stopped_ = false;
};

}  // namespace orvu::shell
