// Named migrations: bring a database written by any earlier version up to the present shape and
// repair what earlier versions left behind. There is no version number and no table of applied
// migrations: every step runs at every start and changes nothing once its work is done.
//
// The steps are one data table (migration_steps), read top to bottom; its order carries the
// dependencies (a column before its backfill, the trash triggers dropped first and made last).
//
// Thread safety: run on the set-up's thread. Simple steps take the database guard per statement,
// compound steps for their own duration; the caller must not hold it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/log.hpp"

#include "db/holder.hpp"

namespace orvu::db {

enum class StepKind {
  // ALTER TABLE ... ADD COLUMN; "duplicate column" and "already exists" pass in silence.
  TolerantColumn,
  // A failure is logged with the step's message.
  Logged,
  // A failure is dropped.
  Quiet,
  // Column additions run one after another, each tolerant; each failing member logs the message.
  Group,
  // A routine that holds the guard for its own work; its AppError is logged with the message.
  Compound,
  // Writes the message at info level.
  LogLine,
};

struct MigrationStep {
  int number;
  StepKind kind;
  // The statements of a simple or group step, in order (Quiet may hold several, each on its own).
  std::span<const std::string_view> statements;
  void (*routine)() = nullptr;  // Compound only
  // "{}" is the error's display text; a group message with two places names the statement first.
  // Empty where the routine logs its own failure.
  std::string_view message = {};
  log::Level level = log::Level::Warn;
};

// The whole list, in the order it runs.
std::span<const MigrationStep> migration_steps();

// Runs every step; failures are logged and never stop the run.
void ensure_migrations();

// --- Compound steps and their helpers (also used by the tests) -----------------------------

// The stored CREATE text of a table, with the guard already held.
std::optional<std::string> stored_create_sql(const DbGuard& connection, std::string_view table);

// Rebuilds table under create_sql (which must start with "CREATE TABLE " and the table's name),
// copying every row, in one transaction on the held connection. Throws AppError.
void rebuild_table(const DbGuard& connection, std::string_view table, std::string_view create_sql);

// Rebuilds system_indexes and knowledge_indexes without UNIQUE constraints that ignore org_id.
void drop_account_blind_unique();

// A root row of knowledge_indexes for each system index whose space has none for its machine. A
// system index whose id is already taken by another knowledge_indexes row is skipped and logged;
// the others are still copied.
void copy_root_knowledge_indexes();

// Folds rows that share (org_id, equipment_key, index_key) into the newest one.
void fold_duplicate_knowledge_indexes();

// Lets sync_log accept the kind 'sync'; logs its own outcome.
void rebuild_sync_log_kind();

}  // namespace orvu::db
