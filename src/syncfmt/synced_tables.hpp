// The synced tables as the sync folder format names them. The list itself describes database
// tables and lives with the database set-up, whose tombstone and trash triggers are made from it.
#pragma once

#include "db/synced_tables.hpp"

namespace orvu::syncfmt {

using db::SYNC_TABLE_COUNT;
using db::SYNC_TABLES;
using db::synced_table_spec;
using db::SyncTable;

}  // namespace orvu::syncfmt
