/*
 * Opens the SQLite file under the app data directory, hands the connection to the shared holder
 * with WAL and foreign keys switched on, then brings the database up to date in a fixed order:
 * base schema, tombstone triggers, drift repair, seed data on a first run, full-text search,
 * migrations, and finally removal of attachment files on disk. Opening, storing and creating the
 * schema throw and so end the start. Seed failures are only logged. Attachment clean-up failures
 * are logged as warnings.
 */
#include "db/setup.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/attachment_cleanup.hpp"
#include "db/drift_repair.hpp"
#include "db/fts.hpp"
#include "db/holder.hpp"
#include "db/migrations.hpp"
#include "db/statement.hpp"
#include "db/triggers.hpp"

namespace orvu::db {

namespace {

namespace fs = std::filesystem;

// SQLITE_OPEN_NOMUTEX puts the connection in multi-thread mode, so it must never be used by two
// threads at once; every later access goes through the holder's lock. SQLITE_OPEN_URI also lets
// the path be a file: URI.
sqlite3* open_database(const std::string& path) {
  sqlite3* connection = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &connection,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // rc & 0xFF keeps the primary result code, and the full extended code is stored beside it. For
    // example, SQLITE_CANTOPEN_ISDIR, which is 526, gives 14, which is SQLITE_CANTOPEN.
    SqliteError error{
        rc & 0xFF, rc,
        connection ? std::optional<std::string>(sqlite3_errmsg(connection)) : std::nullopt};
    // sqlite3_open_v2 can return a handle even when it fails, and that handle must still be
    // closed. Closing a null pointer does nothing.
    sqlite3_close_v2(connection);
    throw AppError::database(std::move(error));
  }
  sqlite3_extended_result_codes(connection, 1);
  // A locked database makes statements wait up to 5000 ms before they give SQLITE_BUSY.
  sqlite3_busy_timeout(connection, 5000);
  return connection;
}

// The holder owns the connection from here on; one that cannot be set up is closed again.
void store_connection(sqlite3* connection, const std::string& path) {
  DbGuard guard = db_lock();
  guard.store(connection);
  try {
    // foreign_keys applies per connection, and it is what makes the schema's ON DELETE CASCADE and
    // SET NULL clauses take effect. WAL mode is recorded in the database file itself.
    run_sql_batch(std::as_const(guard), "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  } catch (...) {
    guard.store(nullptr);
    throw;
  }
  log::info(log::TARGET_DB, "SQLite initialized at {}", path);
}

void ensure_schema() {
  try {
    run_sql_batch(SCHEMA_SQL);
  } catch (const AppError& e) {
    log::error(log::TARGET_SEED, "Schema creation failed: {}", e.detail());
    throw;
  }
  log::info(log::TARGET_SEED, "Database schema ensured (all tables created)");
}

bool is_first_run() {
  try {
    auto rows = query_rows("SELECT COUNT(*) FROM organizations", {});
    if (rows.empty() || rows[0].empty() || !rows[0][0].is_number_integer()) return true;
    // A count of 0 means a first run; a count of 3 does not.
    return rows[0][0].get<std::int64_t>() <= 0;
  } catch (const AppError&) {
    return true;  // an unreadable count is treated like an empty table: seed
  }
}

std::string read_seed_text(const fs::path& dir) {
  fs::path path = dir / SEED_FILE_NAME;
  struct stat st {};
  // If no seed.sql exists in the directory, the built-in SEED_SQL is used. A file that exists must
  // then be readable and valid UTF-8.
  if (::stat(path.c_str(), &st) != 0) return std::string(SEED_SQL);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    // A directory named seed.sql passes stat but fails to read, so it is reported as EISDIR. Other
    // read failures use errno, or EIO when errno is 0.
    if (S_ISDIR(st.st_mode)) throw AppError::io_errno(EISDIR);
    throw AppError::io_errno(errno ? errno : EIO);
  }
  std::string out = text.str();
  if (!core::is_valid_utf8(out)) throw AppError::io("stream did not contain valid UTF-8");
  return out;
}

// The inner handler logs and rethrows, and the outer one catches, so a failed seed never ends the
// start. setup_database goes on to full-text search and migrations.
void seed_first_run(const fs::path& dir) {
  log::info(log::TARGET_APP, "First run detected — loading seed data...");
  try {
    std::string seed = read_seed_text(dir);
    try {
      // All or nothing: a start killed mid-seed must not leave a half-seeded database that the
      // next start no longer counts as a first run. PRAGMA foreign_keys has no effect inside a
      // transaction, so the seed's own switch is made around it.
      run_with_database([&](const DbGuard& db) {
        execute_plain(db, "PRAGMA foreign_keys=OFF");
        Transaction transaction(db);
        run_sql_batch(db, seed);
        transaction.commit();
      });
    } catch (const AppError& e) {
      log::error(log::TARGET_SEED, "Seed data failed: {}", e.detail());
      throw;
    }
    log::info(log::TARGET_SEED, "Seed data loaded successfully");
  } catch (const AppError& e) {
    log::error(log::TARGET_APP, "Failed to load seed data: {}", e.display());
  }
  // A seed batch that stopped part-way never reached its closing pragma.
  try {
    run_sql_batch("PRAGMA foreign_keys=ON;");
  } catch (const AppError& e) {
    log::error(log::TARGET_APP, "Failed to load seed data: {}", e.display());
  }
}

}  // namespace

void setup_database() {
  const fs::path dir = core::app_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io(ec);
  const std::string db_path = (dir / DB_FILE_NAME).string();
  if (!core::is_valid_utf8(db_path)) throw AppError::other("Database path is not valid Unicode");

  store_connection(open_database(db_path), db_path);
  log::info(log::TARGET_APP, "Orvu initialized. DB path: {}", db_path);

  ensure_schema();
  ensure_tombstone_triggers();
  run_schema_drift_repair();
  // This runs after schema creation and drift repair, so the seed finds every table. A database
  // with any organization row is never seeded again.
  if (is_first_run()) seed_first_run(dir);
  ensure_fts();
  log::info(log::TARGET_SEED, "FTS5 virtual table, triggers, and backfill ensured");
  ensure_migrations();
  // Only this last step is allowed to fail without ending the start.
  try {
    cleanup_attachment_files(dir);
  } catch (const AppError& e) {
    log::warn(log::TARGET_APP, "Attachment disk cleanup failed (non-fatal): {}", e.display());
  }
}

}  // namespace orvu::db
