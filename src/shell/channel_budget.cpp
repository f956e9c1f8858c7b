#include "shell/channel_budget.hpp"

namespace orvu::shell {

bool ChannelBudget::acquire(std::size_t n, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  auto fits = [&] { return stopped_ || held_ == 0 || held_ + n <= limit_; };
  ++waiting_;
  while (!fits()) {
    const std::size_t seen = releases_;
    // NOTE: the wait restarts whenever the page takes something: only a page that takes
    // nothing at all for the whole patience counts as gone.
    if (!room_.wait_for(lock, patience, [&] { return fits() || releases_ != seen; })) break;
  }
  --waiting_;
  if (stopped_ || !fits()) return false;
  held_ += n;
  return true;
}

void ChannelBudget::release(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    held_ = n > held_ ? 0 : held_ - n;
    ++releases_;
  }
  room_.notify_all();
}

void ChannelBudget::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  room_.notify_all();
}

std::size_t ChannelBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ChannelBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace orvu::shell
