/*
 * Writes and reads sync bookkeeping rows in SQLite. Each write function prepares one statement,
 * reruns it with reset and fresh bindings for each list item, and wraps the loop in a Unit, so a
 * throw at any item undoes every earlier item of the same list.
 */
#include "syncfmt/bookkeeping.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

// A transaction of its own, or a savepoint inside the caller's: SQLite cannot nest BEGIN.
class Unit {
 public:
  // nested_ is decided once, at construction, from whether the connection already runs a
  // transaction; commit and the destructor choose their statements from it.
  explicit Unit(const db::DbGuard& db) : db_(db), nested_(db::in_transaction(db)) {
    db::execute_plain(db_, nested_ ? "SAVEPOINT orvu_bookkeeping" : "BEGIN");
  }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  ~Unit() {
    if (done_) return;
    try {
      if (nested_) {
        // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE follows to remove
        // it and return the caller's transaction to its earlier state.
        db::execute_plain(db_, "ROLLBACK TO orvu_bookkeeping");
        db::execute_plain(db_, "RELEASE orvu_bookkeeping");
      } else {
        db::execute_plain(db_, "ROLLBACK");
      }
    } catch (const AppError&) {
      // Nothing more can be undone; the statement's own error is what the caller sees.
    }
  }
  void commit() {
    db::execute_plain(db_, nested_ ? "RELEASE orvu_bookkeeping" : "COMMIT");
    done_ = true;
  }

 private:
  const db::DbGuard& db_;
  bool nested_;
  bool done_ = false;
};

}  // namespace

void mark_seen(const db::DbGuard& db, std::string_view space_id,
               const std::vector<SeenMark>& marks) {
  if (marks.empty()) return;
  Unit unit(db);
  // Keyed on (table_name, record_id): a second mark of the same key, in this list or a later one,
  // overwrites ts and space_id, so the last one wins.
  db::Statement st(db,
                   "INSERT INTO sync_seen (table_name, record_id, ts, space_id) VALUES (?1, ?2, "
                   "?3, ?4) ON CONFLICT(table_name, record_id) DO UPDATE SET ts = excluded.ts, "
                   "space_id = excluded.space_id");
  for (const SeenMark& m : marks) {
    st.reset();
    st.bind_all(m.table, m.record_id, m.ts, space_id);
    st.run();
  }
  unit.commit();
}

void unmark_seen(const db::DbGuard& db, const std::vector<RecordKey>& keys) {
  if (keys.empty()) return;
  Unit unit(db);
  db::Statement st(db, "DELETE FROM sync_seen WHERE table_name = ?1 AND record_id = ?2");
  for (const RecordKey& k : keys) {
    st.reset();
    st.bind_all(k.table, k.record_id);
    st.run();
  }
  unit.commit();
}

void mark_tombstone_carried(const db::DbGuard& db, std::string_view space_id,
                            const std::vector<RecordKey>& keys) {
  if (keys.empty()) return;
  Unit unit(db);
  // No row is created; a key without a tombstone changes nothing.
  db::Statement st(db,
                   "UPDATE sync_tombstones SET carried = 1, space_id = ?3 WHERE table_name = ?1 "
                   "AND record_id = ?2");
  for (const RecordKey& k : keys) {
    st.reset();
    st.bind_all(k.table, k.record_id, space_id);
    st.run();
  }
  unit.commit();
}

std::map<std::string, std::string> seen_rows_map(const db::DbGuard& db, std::string_view table) {
  db::Statement st(db, "SELECT record_id, ts FROM sync_seen WHERE table_name = ?1");
  st.bind(1, table);
  std::map<std::string, std::string> out;
  while (st.step()) {
    // A null ts is raised as a database error instead of being read as text.
    if (st.column_is_null(1))
      throw AppError::database(SqliteError{20, 20, fmt::format(texts::NULL_COLUMN, 1, "ts")});
    out[st.column_text(0)] = st.column_text(1);
  }
  return out;
}

bool sync_restores_exists(const db::DbGuard& db) {
  try {
    db::Statement st(
        db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
    st.bind(1, "sync_restores");
    return st.step() && st.column_int(0) != 0;
  } catch (const AppError&) {
    return false;
  }
}

bool member_time_after(std::string_view a, std::string_view b) {
  const auto a_ms = core::parse_time_ms(a);
  // Example: b parses to 4200 ms; an a of 5000 ms passes (5000 <= 5200) and one of 5300 ms fails.
  // An unreadable or non-positive a is always false; an unreadable b counts as 0, so a must then
  // lie within the first second.
  if (!a_ms || *a_ms <= 0) return false;
  const std::int64_t b_ms = core::parse_time_ms(b).value_or(0);
  return *a_ms <= b_ms + 1000 && *a_ms <= core::now_ms();
}

}  // namespace orvu::syncfmt
