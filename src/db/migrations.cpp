/*
 * Runs the migration table in its listed order. Statement kinds run each statement through
 * run_statement and catch AppError per statement, so later statements and steps still run. The
 * step's kind decides whether a failure is logged, filtered or dropped. A Compound step calls its
 * routine and logs the routine's AppError only when the step has a message. A LogLine step just
 * writes its message.
 */
#include "db/migrations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/statement.hpp"

namespace orvu::db {

namespace {

// Checks whether the level is enabled before writing, so that disabled levels write nothing.
void emit(log::Level level, std::string_view text) {
  if (log::enabled(level, log::TARGET_SEED)) log::write(level, log::TARGET_SEED, text);
}

bool is_tolerated_addition_error(const std::string& text) {
  return text.find("duplicate column") != std::string::npos ||
         text.find("already exists") != std::string::npos;
}

// Group messages name the failing statement when they have a place for it.
void log_failure(const MigrationStep& step, std::string_view statement, const AppError& error) {
  const std::string_view message = step.message;
  // find and rfind differ only when "{}" occurs at least twice. Example: in "{} failed: {}" they
  // give 0 and 11, so the statement fills the first place and the error fills the second.
  const bool names_statement = message.find("{}") != message.rfind("{}");
  std::string text = names_statement
                         ? fmt::format(fmt::runtime(message), statement, error.display())
                         : fmt::format(fmt::runtime(message), error.display());
  emit(step.level, text);
}

void run_statement_step(const MigrationStep& step, std::string_view sql) {
  try {
    run_statement(sql, {});
  } catch (const AppError& e) {
    switch (step.kind) {
      case StepKind::TolerantColumn:
      case StepKind::Group:
        // Errors are tolerated by matching substrings of the error's display text. Any other
        // failure is logged.
        if (!is_tolerated_addition_error(e.display())) log_failure(step, sql, e);
        break;
      case StepKind::Logged:
        log_failure(step, sql, e);
        break;
      // A Quiet step lands here, so its failure is dropped.
      default:
        break;
    }
  }
}

void run_step(const MigrationStep& step) {
  switch (step.kind) {
    case StepKind::TolerantColumn:
    case StepKind::Logged:
    case StepKind::Quiet:
    case StepKind::Group:
      for (std::string_view sql : step.statements) run_statement_step(step, sql);
      break;
    case StepKind::Compound:
      try {
        step.routine();
      } catch (const AppError& e) {
        // An empty message means the routine reports its own failure, so nothing is logged twice.
        if (!step.message.empty()) log_failure(step, {}, e);
      }
      break;
    case StepKind::LogLine:
      emit(step.level, step.message);
      break;
  }
}

}  // namespace

void ensure_migrations() {
  for (const MigrationStep& step : migration_steps()) run_step(step);
}

}  // namespace orvu::db
