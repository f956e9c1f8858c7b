/*
 * Brings a trashed record of kb_nodes, kb_documents or investigations back from deleted_records,
 * along with the rows that were deleted near it, and notes the restore for the sync.
 * deleted_restore takes the sync lock and then runs TrashRestore inside one database call and one
 * transaction. run picks the record's newest trash row in the space and adds its companions, found
 * through companions() and trash_rows_near. For each row, write_back mends dangling references,
 * clears the tombstone, notes a sync_restores row, keeps older trash copies as versions and drops
 * the trash rows. After the lock is released, the status hook is called, or nudge when no hook is
 * set.
 */
#include "versions/trash_restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/app_data.hpp"
#include "core/log.hpp"
#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"
#include "syncfmt/json_writer.hpp"
#include "syncfmt/layout.hpp"
#include "versions/internal/record_io.hpp"
#include "versions/internal/trash_query.hpp"
#include "versions/internal/trash_rows.hpp"
#include "versions/texts.hpp"

namespace orvu::versions {

namespace {

using nlohmann::json;

// References of kb_nodes that the schema does not declare: a row written back keeps them only
// when the row they name exists or comes back in the same restore.
struct UndeclaredReference {
  // table is the table that owns column, and target is the table in which the column's text is
  // looked up as a record id.
  std::string_view table;
  std::string_view column;
  std::string_view target;
};
// Checked in mend_references after the declared keys. A value that names neither a row of this
// restore set nor a current row is set to null, and the row is not left out for it.
constexpr UndeclaredReference UNDECLARED_REFERENCES[] = {
    {"kb_nodes", "spine_slot_id", "spine_slots"},
    {"kb_nodes", "parent_id", "kb_nodes"},
    {"kb_nodes", "merged_into", "kb_nodes"},
};

struct ForeignKeyRef {
  std::string from;
  std::string table;
  std::string to;
  bool nullable = false;
};

// A sync_tombstones row. carried is read as a nonzero integer and decides in write_back whether
// the restore is written to sync_restores and checked against the clock.
struct Tombstone {
  std::string deleted_at;
  bool carried = false;
};

// Guards status_hook, which set_restore_status_hook may replace while deleted_restore copies it on
// another thread.
std::mutex hook_mutex;
RestoreStatusHook status_hook;

std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += c;
  }
  return out + "\"";
}

// `table` is a synced table's name from the program's own list.
std::vector<ForeignKeyRef> table_foreign_keys(const db::DbGuard& db, std::string_view table) {
  // Names (column 1 of table_info) of the columns whose notnull flag (column 3) is 0.
  std::set<std::string, std::less<>> nullable;
  {
    db::Statement st(db, fmt::format("PRAGMA table_info({})", sql_identifier(table)));
    while (st.step())
      if (st.column_int(3) == 0) nullable.insert(st.column_text(1));
  }
  std::vector<ForeignKeyRef> out;
  db::Statement st(db, fmt::format("PRAGMA foreign_key_list({})", sql_identifier(table)));
  while (st.step()) {
    // In foreign_key_list, column 2 is the referenced table, column 3 the local column and column
    // 4 the referenced column. A null referenced column means the key points at the primary key,
    // which is taken here to be id.
    ForeignKeyRef ref{st.column_text(3), st.column_text(2),
                      st.column_is_null(4) ? std::string("id") : st.column_text(4), false};
    ref.nullable = nullable.contains(ref.from);
    out.push_back(std::move(ref));
  }
  return out;
}

// Binds the JSON value with bind_json_value, so its SQL type follows the JSON type, and tests
// whether any row of ref.table has that value in ref.to.
bool referenced_row_exists(const db::DbGuard& db, const ForeignKeyRef& ref, const json& value) {
  db::Statement st(db, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?1)",
                                   sql_identifier(ref.table), sql_identifier(ref.to)));
  bind_json_value(st, 1, value);
  return st.step() && st.column_int(0) != 0;
}

// nullopt when the record has no tombstone.
std::optional<Tombstone> tombstone_of(const db::DbGuard& db, std::string_view table,
                                      std::string_view record_id) {
  db::Statement st(db,
                   "SELECT deleted_at, carried FROM sync_tombstones WHERE table_name = ?1 AND "
                   "record_id = ?2");
  st.bind_all(table, record_id);
  if (!st.step()) return std::nullopt;
  return Tombstone{st.column_text(0), st.column_int(1) != 0};
}

// Any AppError, for example when sync_restores cannot be queried, counts as no restores, and
// first_in_space then comes out false.
bool space_has_restores(const db::DbGuard& db, std::string_view space_id) {
  try {
    db::Statement st(db, "SELECT EXISTS(SELECT 1 FROM sync_restores WHERE space_id = ?1)");
    st.bind(1, space_id);
    return st.step() && st.column_int(0) != 0;
  } catch (const AppError&) {
    return false;
  }
}

// A missing time is never after now.
bool is_after_now(std::optional<std::int64_t> ms) {
  return ms && *ms > core::now_ms();
}

// Text that cannot be parsed counts as 0 ms, which puts it far from any real reference time in
// trash_rows_near.
std::int64_t time_ms_or_zero(std::string_view text) {
  return core::parse_time_ms(text).value_or(0);
}

// The newest trash row of every record of the table, of any space, deleted within the window of
// the reference time.
std::vector<TrashRow> trash_rows_near(const db::DbGuard& db, std::string_view table,
                                      std::int64_t reference_ms) {
  // Tables whose names end in links, such as kb_links and investigation_links, get NEAR_LINKS_MS;
  // all others get NEAR_MS.
  const std::int64_t window = table.ends_with("links") ? NEAR_LINKS_MS : NEAR_MS;
  // The subquery keeps only each record's highest id, which is its newest trash row, in every
  // space.
  std::vector<TrashRow> rows = query_deleted_entries(
      db,
      "SELECT d.table_name, d.record_id, d.row_json, d.deleted_at, d.machine_id FROM "
      "deleted_records d WHERE d.table_name = ?1 AND d.id = (SELECT max(n.id) FROM "
      "deleted_records n WHERE n.table_name = d.table_name AND n.record_id = d.record_id) "
      "ORDER BY d.id",
      {std::string(table)});
  // Drops rows whose absolute distance from the reference exceeds the window. For example, with a
  // reference of 1 000 000 ms, a kb_nodes row at 1 150 000 has a gap of 150 000, which is over 120
  // 000, so it goes; a gap exactly equal to the window is kept.
  std::erase_if(rows, [&](const TrashRow& r) {
    const std::int64_t at = time_ms_or_zero(r.deleted_at);
    const std::int64_t gap = at > reference_ms ? at - reference_ms : reference_ms - at;
    return gap > window;
  });
  return rows;
}

// A manual is named by original_name, then filename; other records by title. A missing or blank
// value gives texts::TITLE_IT.
std::string title_of(const TrashRow& row) {
  std::optional<std::string> title;
  if (row.table_name == "kb_documents") {
    title = row_text_field(row.row, "original_name");
    if (!title) title = row_text_field(row.row, "filename");
  } else {
    title = row_text_field(row.row, "title");
  }
  return title.value_or(std::string(texts::TITLE_IT));
}

// Masking with 0xff turns the extended SQLite code into its primary result code.
bool is_constraint_violation(const AppError& e) {
  return e.kind() == AppError::Kind::Database && e.sqlite() &&
         (e.sqlite()->extended_code & 0xff) == 19;  // SQLITE_CONSTRAINT
}

// rows counts the records written back. left_out counts those skipped for a missing reference or a
// constraint failure. first_in_space means the space had no sync_restores rows before the commit
// and has some after it.
struct Outcome {
  std::string title;
  std::uint64_t rows = 0;
  std::uint64_t left_out = 0;
  bool first_in_space = false;
};

// Steps that change the database, under the sync lock and one hold of the guard.
class TrashRestore {
 public:
  // db and args are held by reference, so the object must not outlive the database call that
  // builds it.
  TrashRestore(const db::DbGuard& db, const RestoreArgs& args, std::string machine_id)
      : db_(db), args_(args), machine_id_(std::move(machine_id)) {}

  Outcome run() {
    // Read before any write, so that run can tell afterwards whether this restore made the space's
    // first sync_restores row.
    const bool had_restores = space_has_restores(db_, args_.org_id);
    now_ = core::now_iso();
    if (args_.table != "kb_nodes" && args_.table != "kb_documents" &&
        args_.table != "investigations")
      throw AppError::other(std::string(texts::CANNOT_BE_BROUGHT_BACK));

    // Parameters bind in order, so the space id and the personal flag (1 or 0) fill ?1 and ?2,
    // which only the NEWEST_IN_SPACE_SQL fragment can use.
    const bool personal = !db::is_team_space(db_, args_.org_id);
    std::vector<TrashRow> chosen = query_deleted_entries(
        db_,
        fmt::format("SELECT d.table_name, d.record_id, d.row_json, d.deleted_at, d.machine_id "
                    "FROM deleted_records d WHERE {} AND d.table_name = ?3 AND d.record_id = ?4",
                    NEWEST_IN_SPACE_SQL),
        {args_.org_id, std::int64_t{personal ? 1 : 0}, args_.table, args_.id});
    if (chosen.empty()) throw AppError::other(std::string(texts::NO_LONGER_KEPT));
    // A record that exists again is refused rather than overwritten.
    if (load_current_record(db_, args_.table, args_.id))
      throw AppError::other(std::string(texts::BACK_ALREADY));

    Outcome out;
    out.title = title_of(chosen.front());
    // Every companion is judged against the chosen row's deletion time; a time that cannot be
    // parsed gives 0.
    const std::int64_t reference = time_ms_or_zero(chosen.front().deleted_at);
    // The chosen row stays at index 0, which the loop below uses to tell whether it came back.
    std::vector<TrashRow> set = std::move(chosen);
    for (TrashRow& row : companions(set.front(), [&](std::string_view table) {
           return trash_rows_near(db_, table, reference);
         }))
      set.push_back(std::move(row));
    // Filled before any write, so that mend_references keeps undeclared references to rows that
    // come back later in this same loop.
    for (const TrashRow& row : set) in_set_.emplace(row.table_name, row.record_id);

    // Everything up to commit is one transaction; a throw leaves it uncommitted.
    db::Transaction tx(db_);
    bool chosen_back = false;
    // Rows are written in set order: the chosen one first, then companions in the order
    // companions() returned them, which puts parent cases before their children.
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (write_back(set[i], out)) {
        if (i == 0) chosen_back = true;
        ++out.rows;
      }
    }
    // Without the chosen record nothing of it comes back; the transaction rolls back.
    if (!chosen_back) throw AppError::other(std::string(texts::PARENT_GONE));
    tx.commit();
    // Read after the commit, so it sees the sync_restores rows just written.
    out.first_in_space = !had_restores && space_has_restores(db_, args_.org_id);
    return out;
  }

 private:
  // True when the row was written back; a row left out is counted in out.left_out.
  bool write_back(const TrashRow& row, Outcome& out) {
    // A table without a synced spec, or a record that is present again, is skipped without
    // counting as left out.
    const db::SyncTable* described = db::synced_table_spec(row.table_name);
    if (described == nullptr || load_current_record(db_, row.table_name, row.record_id))
      return false;
    // Mending and the new updated_at go into a copy. The trash row keeps its stored JSON, which
    // keep_older_copies compares against.
    json copy = row.row;
    if (!mend_references(*described, row.record_id, copy)) {
      ++out.left_out;
      return false;
    }

    // A tombstone's deletion time, when there is one, is the time the restore must come after;
    // otherwise the trash row's own time is used.
    const std::optional<Tombstone> tomb = tombstone_of(db_, row.table_name, row.record_id);
    const std::string restored_at =
        core::time_after_all(now_, {tomb ? tomb->deleted_at : row.deleted_at});
    // carry is true when there is no tombstone or the tombstone is marked carried. Only then is
    // the clock checked and a sync_restores row noted.
    const bool carry = !tomb || tomb->carried;
    // A deletion dated ahead of this clock cannot be undone before then: the restore would
    // sort before the deletion on the other computers.
    if (carry && is_after_now(core::parse_time_ms(restored_at)))
      throw AppError::other(std::string(texts::DELETED_AHEAD_OF_CLOCK));
    // Only tables whose timestamp column is updated_at get restored_at written into the row.
    if (described->ts_column == "updated_at") copy["updated_at"] = restored_at;
    try {
      // A constraint failure leaves only this row out; any other error aborts the whole restore.
      upsert_known_columns(db_, *described, copy);
    } catch (const AppError& e) {
      if (!is_constraint_violation(e)) throw;
      ++out.left_out;
      return false;
    }

    db::Statement(db_, "DELETE FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2")
        .bind_all(row.table_name, row.record_id)
        .run();
    // A deletion that never left this computer needs no restore on the others.
    if (carry)
      db::Statement(db_,
                    "INSERT OR REPLACE INTO sync_restores (table_name, record_id, restored_at, "
                    "machine_id, space_id) VALUES (?1, ?2, ?3, ?4, ?5)")
          .bind_all(row.table_name, row.record_id, restored_at, machine_id_, args_.org_id)
          .run();
    // Must run before the DELETE below, which removes the older copies it reads.
    keep_older_copies(row);
    db::Statement(db_, "DELETE FROM deleted_records WHERE table_name = ?1 AND record_id = ?2")
        .bind_all(row.table_name, row.record_id)
        .run();
    // Only cases have chats brought back with them.
    if (row.table_name == "investigations") restore_chats_of_case(db_, row.record_id);
    return true;
  }

  // The trash shows and brings back only a record's newest copy. An older one (an edit that a
  // later deletion took again) stays as a version rather than going with the trash rows.
  void keep_older_copies(const TrashRow& restored) {
    // Compact JSON text is the comparison key. Copies equal to the restored row, or to each other,
    // are kept once at most. For example, older copies A, A and B with B restored give one
    // version, for A.
    const std::string restored_text = syncfmt::to_compact_json(restored.row);
    std::vector<std::string> older;
    {
      db::Statement st(db_,
                       "SELECT row_json FROM deleted_records WHERE table_name = ?1 AND record_id = "
                       "?2 AND id < (SELECT max(id) FROM deleted_records WHERE table_name = ?1 AND "
                       "record_id = ?2) ORDER BY id");
      st.bind_all(restored.table_name, restored.record_id);
      while (st.step()) {
        // Text that fails to parse, or is not a JSON object, is skipped.
        const json copy = json::parse(st.column_text(0), nullptr, false);
        if (!copy.is_object()) continue;
        std::string text = syncfmt::to_compact_json(copy);
        if (text != restored_text && std::find(older.begin(), older.end(), text) == older.end())
          older.push_back(std::move(text));
      }
    }
    // Each kept copy becomes a 'record' version of this space with reason REASON_SYNC, its byte
    // size and the current time.
    for (const std::string& content : older)
      db::Statement(db_,
                    "INSERT INTO versions (id, org_id, kind, table_name, record_id, path, reason, "
                    "machine, content, size, taken_at) VALUES (?1, ?2, 'record', ?3, ?4, NULL, "
                    "?5, NULL, ?6, ?7, ?8)")
          .bind_all(core::new_uuid_v4(), args_.org_id, restored.table_name, restored.record_id,
                    texts::REASON_SYNC, content, static_cast<std::int64_t>(content.size()),
                    core::now_iso())
          .run();
  }

  // Clears references to rows that are gone; false when the row cannot come back without them.
  bool mend_references(const db::SyncTable& described, const std::string& record_id, json& copy) {
    bool left_out = false;
    // Every declared key with a value that names no existing row is handled. A nullable column is
    // cleared; a non-nullable one, or a knowledge row's document_id, makes the row left out, but
    // only after all keys have been checked.
    for (const ForeignKeyRef& ref : table_foreign_keys(db_, described.name)) {
      auto value = copy.find(ref.from);
      if (value == copy.end() || value->is_null()) continue;
      if (referenced_row_exists(db_, ref, *value)) continue;
      // A piece of knowledge never comes back without its manual.
      if (ref.nullable && !(described.name == "kb_nodes" && ref.from == "document_id"))
        *value = nullptr;
      else
        left_out = true;
    }
    if (left_out) return false;

    // Undeclared references are only ever cleared, never a reason to leave a row out. A target in
    // the restore set is kept as it stands.
    for (const UndeclaredReference& ref : UNDECLARED_REFERENCES) {
      if (ref.table != described.name) continue;
      auto value = row_text_field(copy, ref.column);
      if (!value || in_set_.contains({std::string(ref.target), *value})) continue;
      if (!load_current_record(db_, ref.target, *value)) copy[std::string(ref.column)] = nullptr;
    }
    // A case keeps parent_id when its parent exists now or was handled earlier in this restore.
    // Because parents come first in the set, a child restored with its parent keeps the link.
    if (described.name == "investigations") {
      auto parent = row_text_field(copy, "parent_id");
      if (parent && !cases_handled_.contains(*parent) &&
          !load_current_record(db_, "investigations", *parent))
        copy["parent_id"] = nullptr;
      cases_handled_.insert(record_id);
    }
    return true;
  }

  const db::DbGuard& db_;
  const RestoreArgs& args_;
  const std::string machine_id_;
  // One time base for every row of this run, set at the start of run.
  std::string now_;
  // The (table, record id) pairs of the whole restore set.
  std::set<std::pair<std::string, std::string>> in_set_;
  // Ids of cases that have passed mend_references in this run.
  std::set<std::string> cases_handled_;
};

// Default hook: through registry_lock, it only sets the nudge flag of the space's state.
void nudge(std::string_view space_id, core::CallContext&) {
  core::registry_lock()->state_of(space_id).nudge = true;
}

}  // namespace

// Replaces any earlier hook. An empty function brings back the nudge default, because
// deleted_restore falls back to nudge when the hook is empty.
void set_restore_status_hook(RestoreStatusHook hook) {
  std::lock_guard lock(hook_mutex);
  status_hook = std::move(hook);
}

RestoreResult deleted_restore(const RestoreArgs& args, core::CallContext& context) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::MachineIdentity machine = core::machine_identity(app_dir);
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);

  // Whether the space's repository already carries restores (or the space has none to carry).
  std::error_code ec;
  // With GIT_CONFIG_FILE in the space folder, the answer is whether the restored directory exists
  // in the repository; without it, true, so first_in_space is never reported. An error while
  // testing the directory reads as false.
  const bool repository_has_restores =
      std::filesystem::is_regular_file(folder.dir / texts::GIT_CONFIG_FILE, ec)
          ? std::filesystem::is_directory(folder.dir / syncfmt::REPO_DIR / syncfmt::RESTORED_DIR,
                                          ec)
          : true;

  // The lambda scopes the sync lock, which is released when the lambda returns, before the hook
  // runs.
  Outcome outcome = [&] {
    std::optional<core::SyncLockGuard> lock;
    try {
      // Any failure to get the lock is reported as a sync in progress.
      lock.emplace(core::sync_lock_acquire());
    } catch (const AppError&) {
      throw AppError::other(std::string(texts::SYNC_RUNNING));
    }
    return db::run_with_database(
        [&](const db::DbGuard& db) { return TrashRestore(db, args, machine.id).run(); });
  }();

  // The hook is copied under hook_mutex and called outside it, so a hook may call
  // set_restore_status_hook without blocking on the same mutex.
  RestoreStatusHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = status_hook;
  }
  log::debug(texts::TARGET, "deleted_restore: {} {}: {} back, {} left out", args.table, args.id,
             outcome.rows, outcome.left_out);
  (hook ? hook : RestoreStatusHook(nudge))(args.org_id, context);
  // first_in_space is reported only when the repository does not yet carry restores.
  return RestoreResult{std::move(outcome.title), outcome.rows, outcome.left_out,
                       outcome.first_in_space && !repository_has_restores};
}

}  // namespace orvu::versions
