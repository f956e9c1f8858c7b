// AppError: the one error type of the back end. It is thrown by any operation that fails and
// caught at the command boundary, where its display text becomes the call's error reply.
//
// Thread safety: values are plain data; safe to move between threads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orvu {

// The failure of an SQLite call as the database layer reports it.
struct SqliteError {
  int code = 0;           // primary result code
  int extended_code = 0;  // extended result code
  std::optional<std::string> message;

  // The message when there is one, else SQLite's description of the code.
  std::string text() const;
};

class AppError : public std::exception {
 public:
  // Declaration order is part of the contract: the debug form prints these names.
  enum class Kind { Database, Io, Http, Json, Keyring, Ai, NotFound, Other };

  AppError(Kind kind, std::string text);
  explicit AppError(SqliteError error);

  static AppError database(SqliteError error) { return AppError(std::move(error)); }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // An operating-system error, written as the OS describes it with its code.
  static AppError io(const std::error_code& ec);
  static AppError io_errno(int err);
  static AppError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static AppError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static AppError keyring(std::string text) { return {Kind::Keyring, std::move(text)}; }
  static AppError ai(std::string text) { return {Kind::Ai, std::move(text)}; }
  static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The wrapped error's own text (for Database: SqliteError::text()).
  const std::string& detail() const { return detail_; }
  // The SQLite failure behind a Database error.
  const std::optional<SqliteError>& sqlite() const { return sqlite_; }
  // What the user sees, e.g. "Database error: no such table: x".
  std::string display() const;
  // Kind name and payload, for diagnostics: Other("text").
  std::string debug() const;

  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Kind kind_;
  std::string detail_;
  std::optional<SqliteError> sqlite_;
  std::string display_;
};

std::string_view kind_name(AppError::Kind kind);

// A broken invariant: message and position to stderr, then abort. Never for a user's error.
[[noreturn]] void fatal(std::string_view message, const char* file, int line);
#define ORVU_FATAL(msg) ::orvu::fatal((msg), __FILE__, __LINE__)
#define ORVU_ASSERT(cond)                                  \
  do {                                                     \
    if (!(cond)) ::orvu::fatal(#cond, __FILE__, __LINE__); \
  } while (0)

}  // namespace orvu
