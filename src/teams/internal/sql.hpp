// One-value reads of the team code. Thread safety: under the caller's database guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/statement.hpp"

namespace orvu::teams::internal {

// The first column of the first row; none without a row or for NULL. Failures pass through.
template <class... T>
std::optional<std::int64_t> query_int(const db::DbGuard& db, std::string_view sql,
                                      const T&... params) {
  db::Statement st(db, sql);
  if constexpr (sizeof...(T) > 0) st.bind_all(params...);
  if (!st.step() || st.column_is_null(0)) return std::nullopt;
  return st.column_int(0);
}

template <class... T>
bool query_bool(const db::DbGuard& db, std::string_view sql, const T&... params) {
  return query_int(db, sql, params...).value_or(0) != 0;
}

template <class... T>
std::optional<std::string> query_text(const db::DbGuard& db, std::string_view sql,
                                      const T&... params) {
  db::Statement st(db, sql);
  if constexpr (sizeof...(T) > 0) st.bind_all(params...);
  if (!st.step()) return std::nullopt;
  return st.column_optional_text(0);
}

}  // namespace orvu::teams::internal
