/*
 * Builds the text forms of AppError and reports fatal errors. The constructors compute the
 * user-facing display text once, as the kind's prefix plus the detail. debug() gives a kind-tagged
 * form, and a Database error shows its SQLite codes. The io helpers turn system errors into the OS
 * description with its number, and fatal prints a message and aborts.
 */
#include "core/error.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvu {

std::string SqliteError::text() const {
  if (message) return *message;
  // The extended code is preferred when it is set, because it is more specific than the primary
  // code.
  return sqlite3_errstr(extended_code != 0 ? extended_code : code);
}

namespace {

std::string prefix_of(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Database:
      return "Database error: ";
    case AppError::Kind::Io:
      return "IO error: ";
    case AppError::Kind::Http:
      return "HTTP error: ";
    case AppError::Kind::Json:
      return "JSON error: ";
    case AppError::Kind::Keyring:
      return "Keyring error: ";
    case AppError::Kind::Ai:
      return "AI error: ";
    case AppError::Kind::NotFound:
      return "Not found: ";
    case AppError::Kind::Other:
      return "";
  }
  // This is reached only by a Kind value outside the listed enumerators.
  return "";
}

}  // namespace

AppError::AppError(Kind kind, std::string text)
    : kind_(kind), detail_(std::move(text)), display_(prefix_of(kind) + detail_) {}

AppError::AppError(SqliteError error)
    : kind_(Kind::Database),
      detail_(error.text()),
      sqlite_(std::move(error)),
      display_(prefix_of(Kind::Database) + detail_) {}

AppError AppError::io(const std::error_code& ec) {
  // System and generic errno values take the strerror path; for example, ENOENT gives "No such
  // file or directory (os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_errno(ec.value());
  // Errors from any other category use that category's own message, without a number.
  return io(ec.message());
}

AppError AppError::io_errno(int err) {
  // The operating system's description followed by its code, as users know it from tools.
  return io(fmt::format("{} (os error {})", std::strerror(err), err));
}

std::string AppError::display() const {
  return display_;
}

std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Database:
      return "Database";
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Http:
      return "Http";
    case AppError::Kind::Json:
      return "Json";
    case AppError::Kind::Keyring:
      return "Keyring";
    case AppError::Kind::Ai:
      return "Ai";
    case AppError::Kind::NotFound:
      return "NotFound";
    case AppError::Kind::Other:
      return "Other";
  }
  return "Other";
}

std::string AppError::debug() const {
  if (sqlite_) {
    // For example, code 1 with the message "no such table: x" prints Database(SqliteFailure(code:
    // 1, extended_code: 1, message: "no such table: x")).
    return fmt::format("Database(SqliteFailure(code: {}, extended_code: {}, message: {}))",
                       sqlite_->code, sqlite_->extended_code,
                       sqlite_->message ? fmt::format("\"{}\"", *sqlite_->message) : "None");
  }
  return fmt::format("{}(\"{}\")", kind_name(kind_), detail_);
}

void fatal(std::string_view message, const char* file, int line) {
  // The %.*s format with an explicit length is used because a string_view need not be
  // NUL-terminated.
  std::fprintf(stderr, "fatal: %.*s at %s:%d\n", static_cast<int>(message.size()), message.data(),
               file, line);
  // The stream is flushed before abort, which does not run normal stdio cleanup.
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvu
