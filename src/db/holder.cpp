#include "db/holder.hpp"

#include <sqlite3.h>

#include <mutex>

#include "core/error.hpp"

namespace orvu::db {

namespace {

struct DbHolder {
  std::mutex lock;
  sqlite3* connection = nullptr;  // guarded by lock
};

DbHolder& holder() {
  // Never destroyed: the connection stays open until the process ends.
  static DbHolder* h = new DbHolder();
  return *h;
}

thread_local bool t_in_use = false;

AppError misuse(const char* text) {
  return AppError::database(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, std::string(text)});
}

}  // namespace

DbGuard db_lock() {
  if (t_in_use) throw misuse(NESTED_ACCESS_TEXT);
  holder().lock.lock();
  t_in_use = true;
  return DbGuard();
}

void DbGuard::release() {
  if (!held_) return;
  held_ = false;
  // Cleared before unlocking so this thread never looks like the holder of another's lock.
  t_in_use = false;
  holder().lock.unlock();
}

sqlite3* DbGuard::connection() const {
  ORVU_ASSERT(held_);
  return holder().connection;
}

void DbGuard::store(sqlite3* connection) {
  ORVU_ASSERT(held_);
  if (holder().connection != nullptr && holder().connection != connection)
    sqlite3_close_v2(holder().connection);
  holder().connection = connection;
}

void db_not_initialized() {
  throw misuse(NOT_INITIALIZED_TEXT);
}

bool db_held_by_this_thread() {
  return t_in_use;
}

}  // namespace orvu::db
