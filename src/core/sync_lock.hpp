// The sync lock and the sync registry: the process-wide state that coordinates everything that
// syncs.
//
// The sync lock is held for a whole sync run and by every operation that rewrites what a sync
// reads or writes (exports, restores, leaving, sharing). It is not recursive: while anyone holds
// it, sync_try_lock() answers "A sync is already running" on every thread, the holder's own
// included, and sync_lock_acquire() waits. A guard may be released on any thread.
//
// The registry remembers, for the life of the process only, who is signed in, which space is
// syncing now and one SpaceSyncState per space. It is created by the first registry_lock().
//
// Thread safety and lock order: any thread may call everything here. Database guards may be taken
// and released while the sync lock is held, never the other way round. The registry lock is held
// only for short reads and updates: nothing else (database guard, sync lock, files, network) is
// taken while it is held, and taking it twice on one thread is a fatal bug.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvu::core {

inline constexpr const char* SYNC_RUNNING_TEXT = "A sync is already running";

// Holding one is the right to sync or to change synced state. Released when dropped, on every
// path out of its holder, exceptions included.
class SyncLockGuard {
 public:
  SyncLockGuard(SyncLockGuard&& other) noexcept;
  SyncLockGuard& operator=(SyncLockGuard&& other) noexcept;
  SyncLockGuard(const SyncLockGuard&) = delete;
  SyncLockGuard& operator=(const SyncLockGuard&) = delete;
  ~SyncLockGuard() { release(); }

  void release();
  bool holds() const { return held_; }

 private:
  friend SyncLockGuard sync_try_lock();
  friend SyncLockGuard sync_lock_acquire();
  SyncLockGuard() : held_(true) {}
  bool held_;
};

// The guard, or AppError(Other, "A sync is already running") at once when anyone holds the lock.
SyncLockGuard sync_try_lock();

// The guard, trying at once and then whenever the lock is released (at least every poll
// interval, 0.5 s) until the time-out (60 s) has passed; then the same failure as
// sync_try_lock(). Blocks: call it on the blocking pool or a thread of its own.
SyncLockGuard sync_lock_acquire();

struct SyncLockTimings {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds timeout{60'000};
};
// Replaces the timings of sync_lock_acquire(); none restores the defaults.
void set_sync_lock_timings_for_testing(std::optional<SyncLockTimings> timings);

using MonotonicTime = std::chrono::steady_clock::time_point;

// What the back end remembers about one space's syncing; everything empty when made.
struct SpaceSyncState {
  // When the last run ended, successful or not.
  std::optional<MonotonicTime> last_attempt;
  // Time text of the end of the last successful run.
  std::optional<std::string> last_sync_at;
  // The message of the last failed run; cleared by a successful one.
  std::optional<std::string> last_error;
  // The earliest time the background pass may try again after a failure.
  std::optional<MonotonicTime> retry_after;
  // The JSON text of the last status emitted for the space, to tell whether a new one differs.
  // (The status record belongs to the sync engine, above this layer.)
  std::optional<std::string> last_status;
  // Automatic sync was just switched on: the next background pass syncs the space at once.
  bool nudge = false;
};

struct SyncRegistry {
  // The signed-in person's id, as the page last set it.
  std::optional<std::string> context;
  // The space whose sync runs now; at most one.
  std::optional<std::string> running;
  // When the registry was made: the first registry_lock() of the process.
  MonotonicTime created;
  std::map<std::string, SpaceSyncState, std::less<>> space_states;

  // The space's state, made with the defaults when missing.
  SpaceSyncState& state_of(std::string_view space_id);
};

// Exclusive access to the registry; the lock is released when the access is dropped. Stays on the
// thread that took it.
class RegistryAccess {
 public:
  RegistryAccess(RegistryAccess&& other) noexcept = default;
  RegistryAccess& operator=(RegistryAccess&&) = delete;
  RegistryAccess(const RegistryAccess&) = delete;
  RegistryAccess& operator=(const RegistryAccess&) = delete;
  ~RegistryAccess();

  SyncRegistry& operator*() const { return *registry_; }
  SyncRegistry* operator->() const { return registry_; }

 private:
  friend RegistryAccess registry_lock();
  RegistryAccess(std::unique_lock<std::mutex> lock, SyncRegistry* registry)
      : lock_(std::move(lock)), registry_(registry) {}
  std::unique_lock<std::mutex> lock_;
  SyncRegistry* registry_;
};

// Waits without time-out while another thread holds the registry; creates it on first use.
RegistryAccess registry_lock();

// A copy of the signed-in id, or none; holds nothing afterwards.
std::optional<std::string> registry_context();

// Sets or (with none) clears the signed-in id.
void set_registry_context(std::optional<std::string> user_id);

// Drops the registry, so that the next registry_lock() makes a new one as at start.
void reset_registry_for_testing();

}  // namespace orvu::core
