// The triggers that the database set-up makes from SYNC_TABLES: a tombstone for every deleted row
// of a synced table, and a trash copy for every deleted row of a table that keeps its trash.
//
// Thread safety: each step takes the database guard itself for its whole run; the caller must not
// hold it.
#pragma once

#include <string>
#include <vector>

namespace orvu::db {

struct SyncTable;

// Adds the missing sync_tomb_<table> triggers; one already there is left as it is, whatever its
// body. Throws AppError (Database) at the first failure; the triggers made before it stay.
void ensure_tombstone_triggers();

// The trash triggers copy the columns that existed when they were made, so the migrations drop
// them first and make them again last, after every column addition of the start. Both log their
// own failure at warning level and never throw.
void drop_trash_triggers();
void make_trash_triggers();

// The statements behind the triggers, for the steps above and their tests.
std::string tombstone_trigger_sql(const SyncTable& table);
// DROP and CREATE of keep_deleted_<table>, over columns in their declared order.
std::string keep_deleted_trigger_sql(const SyncTable& table,
                                     const std::vector<std::string>& columns);

}  // namespace orvu::db
