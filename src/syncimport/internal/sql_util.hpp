// Small helpers over db::Statement for the import's one-value queries.
//
// Thread safety: run under the caller's database guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/holder.hpp"
#include "db/statement.hpp"

namespace orvu::syncimport::internal {

// The first column of the first row as text (NULL and no row give none). Errors are thrown.
template <class... T>
std::optional<std::string> query_text(const db::DbGuard& db, std::string_view sql,
                                      const T&... params) {
  db::Statement st(db, sql);
  st.bind_all(params...);
  if (!st.step()) return std::nullopt;
  return st.column_optional_text(0);
}

// The first column of the first row as an integer (no row gives none).
template <class... T>
std::optional<std::int64_t> query_int(const db::DbGuard& db, std::string_view sql,
                                      const T&... params) {
  db::Statement st(db, sql);
  st.bind_all(params...);
  if (!st.step() || st.column_is_null(0)) return std::nullopt;
  return st.column_int(0);
}

template <class... T>
bool query_bool(const db::DbGuard& db, std::string_view sql, const T&... params) {
  return query_int(db, sql, params...).value_or(0) != 0;
}

template <class... T>
std::uint64_t run(const db::DbGuard& db, std::string_view sql, const T&... params) {
  db::Statement st(db, sql);
  st.bind_all(params...);
  return st.run();
}

// The same, swallowing every failure into none (for reads whose failure means "not there").
template <class... T>
std::optional<std::string> query_text_or_none(const db::DbGuard& db, std::string_view sql,
                                              const T&... params) {
  try {
    return query_text(db, sql, params...);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvu::syncimport::internal
