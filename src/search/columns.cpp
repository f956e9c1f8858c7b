/*
 * Typed column reads for search queries. Each reader first checks the column's stored SQLite type.
 * On a mismatch it throws a database AppError that carries SQLITE_MISMATCH with the column's type,
 * index and name, so the value is never silently converted. The optional readers also accept NULL.
 */
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "search/internal/columns.hpp"

namespace orvu::search::columns {

namespace {

std::string_view type_name(db::ColumnType t) {
  switch (t) {
    case db::ColumnType::Integer:
      return "Integer";
    case db::ColumnType::Float:
      // 'Real' is SQLite's name for this storage class.
      return "Real";
    case db::ColumnType::Text:
      return "Text";
    case db::ColumnType::Blob:
      return "Blob";
    case db::ColumnType::Null:
      return "Null";
  }
  // Reached only for a value outside the enum.
  return "Null";
}

void expect(const db::Statement& st, int index, db::ColumnType want, bool null_ok) {
  db::ColumnType t = st.column_type(index);
  if (t == want || (null_ok && t == db::ColumnType::Null)) return;
  throw AppError::database(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                       fmt::format("Invalid column type {} at index: {}, name: {}",
                                                   type_name(t), index, st.column_name(index))});
}

}  // namespace

std::string text(const db::Statement& st, int index) {
  expect(st, index, db::ColumnType::Text, false);
  return st.column_text(index);
}

std::optional<std::string> optional_text(const db::Statement& st, int index) {
  expect(st, index, db::ColumnType::Text, true);
  return st.column_optional_text(index);
}

std::span<const std::uint8_t> blob(const db::Statement& st, int index) {
  expect(st, index, db::ColumnType::Blob, false);
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.handle(), index));
  auto n = static_cast<size_t>(sqlite3_column_bytes(st.handle(), index));
  // sqlite3_column_blob gives a null pointer for a zero-length blob, so the size is forced to 0
  // alongside it.
  return {bytes, bytes != nullptr ? n : 0};
}

std::int64_t integer(const db::Statement& st, int index) {
  expect(st, index, db::ColumnType::Integer, false);
  return st.column_int(index);
}

std::optional<std::int64_t> optional_integer(const db::Statement& st, int index) {
  expect(st, index, db::ColumnType::Integer, true);
  // NULL already passed the type check, so it is tested here before the read.
  if (st.column_is_null(index)) return std::nullopt;
  return st.column_int(index);
}

}  // namespace orvu::search::columns
