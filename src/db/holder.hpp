// DbHolder: the process's one SQLite connection, and the guard through which every unit of
// database work borrows it.
//
// Thread safety: db_lock() may be called from any thread and waits while another thread holds
// the guard. A second db_lock() on the thread that holds it fails at once ("nested access")
// instead of deadlocking. A guard is released on the thread that took it, before that thread
// waits for anything else.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

struct sqlite3;

namespace orvu::db {

inline constexpr const char* NESTED_ACCESS_TEXT =
    "The database is already in use on this thread (nested access)";
inline constexpr const char* NOT_INITIALIZED_TEXT = "DB not initialized";

// Proof of acquisition; releases itself. Never stored or passed to another thread.
class DbGuard {
 public:
  DbGuard(DbGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DbGuard(const DbGuard&) = delete;
  DbGuard& operator=(const DbGuard&) = delete;
  DbGuard& operator=(DbGuard&&) = delete;
  ~DbGuard() { release(); }

  // The connection, or nullptr while the holder is empty.
  sqlite3* connection() const;
  // Replaces the held connection (closing a previous one). Only the database set-up does this.
  void store(sqlite3* connection);
  void release();

 private:
  friend DbGuard db_lock();
  DbGuard() : held_(true) {}
  bool held_;
};

// Throws AppError(Database, SQLITE_MISUSE) with NESTED_ACCESS_TEXT on nested acquisition.
DbGuard db_lock();
// The "DB not initialized" failure.
[[noreturn]] void db_not_initialized();
// True while the current thread holds the guard.
bool db_held_by_this_thread();

// Runs work(guard) under the guard, failing with "DB not initialized" while the holder is empty.
// The guard is released on every path; work's own AppError reaches the caller unchanged.
// Functions that need the guard take `const DbGuard&`: holding one is the proof.
template <class Work>
auto run_with_database(Work&& work) -> std::invoke_result_t<Work, const DbGuard&> {
  DbGuard guard = db_lock();
  if (guard.connection() == nullptr) {
    guard.release();
    db_not_initialized();
  }
  return std::forward<Work>(work)(std::as_const(guard));
}

}  // namespace orvu::db
