#include "core/sync_lock.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "core/error.hpp"

namespace orvu::core {

namespace {

// NOTE: the lock is a flag under a small mutex rather than a std::mutex held for the whole run:
// a std::mutex try-locked or locked again by its owner is undefined behaviour, and the owner's
// own try must answer "busy".
struct SyncLockState {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::optional<SyncLockTimings> timings;
};

SyncLockState& sync_lock_state() {
  static SyncLockState state;
  return state;
}

struct RegistryState {
  std::mutex mutex;
  std::optional<SyncRegistry> registry;
};

RegistryState& registry_state() {
  static RegistryState state;
  return state;
}

thread_local bool registry_held_here = false;

}  // namespace

SyncLockGuard::SyncLockGuard(SyncLockGuard&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

SyncLockGuard& SyncLockGuard::operator=(SyncLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void SyncLockGuard::release() {
  if (!held_) return;
  held_ = false;
  auto& state = sync_lock_state();
  {
    std::lock_guard lock(state.mutex);
    state.held = false;
  }
  state.released.notify_all();
}

SyncLockGuard sync_try_lock() {
  auto& state = sync_lock_state();
  std::lock_guard lock(state.mutex);
  if (state.held) throw AppError::other(SYNC_RUNNING_TEXT);
  state.held = true;
  return SyncLockGuard();
}

SyncLockGuard sync_lock_acquire() {
  // Waiting here with the registry held would stall every reader of the registry for up to the
  // whole time-out: the lock order forbids it.
  ORVU_ASSERT(!registry_held_here);
  auto& state = sync_lock_state();
  std::unique_lock lock(state.mutex);
  const SyncLockTimings timings = state.timings.value_or(SyncLockTimings{});
  const auto deadline = std::chrono::steady_clock::now() + timings.timeout;
  while (true) {
    if (!state.held) {
      state.held = true;
      return SyncLockGuard();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw AppError::other(SYNC_RUNNING_TEXT);
    // A release wakes the waiter at once; the poll interval bounds a missed wake-up.
    state.released.wait_until(lock, std::min(now + timings.poll, deadline));
  }
}

void set_sync_lock_timings_for_testing(std::optional<SyncLockTimings> timings) {
  auto& state = sync_lock_state();
  std::lock_guard lock(state.mutex);
  state.timings = timings;
}

SpaceSyncState& SyncRegistry::state_of(std::string_view space_id) {
  auto it = space_states.find(space_id);
  if (it == space_states.end())
    it = space_states.emplace(std::string(space_id), SpaceSyncState{}).first;
  return it->second;
}

RegistryAccess::~RegistryAccess() {
  if (lock_.owns_lock()) registry_held_here = false;
}

RegistryAccess registry_lock() {
  // Re-locking would deadlock this thread for good; that is a bug in the caller.
  ORVU_ASSERT(!registry_held_here);
  auto& state = registry_state();
  std::unique_lock lock(state.mutex);
  if (!state.registry) {
    state.registry.emplace();
    state.registry->created = std::chrono::steady_clock::now();
  }
  registry_held_here = true;
  return RegistryAccess(std::move(lock), &*state.registry);
}

std::optional<std::string> registry_context() {
  return registry_lock()->context;
}

void set_registry_context(std::optional<std::string> user_id) {
  registry_lock()->context = std::move(user_id);
}

void reset_registry_for_testing() {
  ORVU_ASSERT(!registry_held_here);
  auto& state = registry_state();
  std::lock_guard lock(state.mutex);
  state.registry.reset();
}

}  // namespace orvu::core
