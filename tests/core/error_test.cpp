/*
 * Fixes the exact display text of each AppError constructor and the debug form, which names the
 * kind and quotes the message. A database error with no message falls back to the SQLite code's
 * own description, and io_errno shows the system text followed by the number in parentheses.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/error.hpp"

namespace orvu {
namespace {

TEST(AppError, DisplayTexts) {
  struct Case {
    AppError error;
    const char* text;
  };
  const Case cases[] = {
      {AppError::io("disk full"), "IO error: disk full"},
      {AppError::http("timeout"), "HTTP error: timeout"},
      {AppError::json("bad"), "JSON error: bad"},
      {AppError::keyring("locked"), "Keyring error: locked"},
      {AppError::ai("no model"), "AI error: no model"},
      {AppError::not_found("notes/a.md"), "Not found: notes/a.md"},
      {AppError::other("No one is signed in"), "No one is signed in"},
      {AppError::database(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "DB not initialized"}),
       "Database error: DB not initialized"},
      // Without a message the code's own description is shown.
      {AppError::database(SqliteError{SQLITE_BUSY, SQLITE_BUSY, std::nullopt}),
       "Database error: database is locked"},
      {AppError::io_errno(ENOENT), "IO error: No such file or directory (os error 2)"},
  };
  // display must match exactly, including each kind's prefix; the Other kind has no prefix.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(AppError, DebugFormNamesKind) {
  EXPECT_EQ(AppError::not_found("x").debug(), "NotFound(\"x\")");
  EXPECT_EQ(AppError::other("y").debug(), "Other(\"y\")");
}

}  // namespace
}  // namespace orvu
