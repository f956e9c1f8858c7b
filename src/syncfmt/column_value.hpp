// Column values between SQLite and the JSON of record files, both ways.
//
// Row to JSON (row encoding): NULL -> null; INTEGER -> integer; REAL -> number, NaN and
// infinities -> null; TEXT -> string, invalid UTF-8 replaced by U+FFFD; BLOB -> {"$b64": base64}.
// JSON to column (json_to_sql_value), the declared type of the column never consulted:
//   null -> NULL; false/true -> 0/1; an integer that fits i64 -> INTEGER, a larger one -> REAL;
//   any other number -> REAL; string -> TEXT; array -> TEXT of its compact JSON;
//   {"$b64": text} -> BLOB of the canonical standard base64 (NULL when it does not decode);
//   {"$b64": not text} -> empty BLOB; any other object -> TEXT of its compact JSON (keys sorted).
// A REAL written by the first and read by the second comes back bit for bit (the writer's
// shortest round-trip form), and a BLOB byte for byte.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace orvu::syncfmt {

struct SqlNullValue {
  bool operator==(const SqlNullValue&) const = default;
};
struct SqlBlob {
  std::string bytes;
  bool operator==(const SqlBlob&) const = default;
};
// NULL, INTEGER, REAL, TEXT, BLOB: SQLite's five storage classes.
using ColumnValue = std::variant<SqlNullValue, std::int64_t, double, std::string, SqlBlob>;

inline constexpr const char* BLOB_KEY = "$b64";

ColumnValue json_to_sql_value(const nlohmann::json& value);
nlohmann::json sql_value_to_json(const ColumnValue& value);

}  // namespace orvu::syncfmt
