// JSON helpers of the import: the kind-aware equality that every comparison of rows and items
// uses, a bounded reader for JSON text held inside a column, and the compact sorted-key writer of
// the list columns a merge writes.
//
// Thread safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvu::syncimport {

// Same JSON type and value. Numbers are equal only within one kind: non-negative integer,
// negative integer, floating-point; so 1 and 1.0 differ, and NaN equals nothing. Objects compare
// as maps. Nesting beyond json::MAX_NESTING compares unequal (deeper text from another computer is
// refused rather than risking the stack).
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Both absent, or both present and json_equal. Pointers stand for possibly absent members.
bool json_equal_opt(const nlohmann::json* a, const nlohmann::json* b);

// The member, or nullptr when absent (or when v is not an object).
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);

// The member's text when it is a JSON string.
std::optional<std::string> str_field(const nlohmann::json& v, std::string_view key);

// Parses JSON text without throwing: none on a syntax error, trailing text or nesting deeper
// than json::MAX_NESTING. A repeated key keeps its last value.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// The strict reader of core (no duplicate key, byte-order mark or trailing text) behind the same
// nesting limit. Throws AppError(Json).
nlohmann::json parse_strict_bounded(std::string_view text);

// Compact text, object keys in ascending byte order, invalid UTF-8 replaced.
std::string compact_text(const nlohmann::json& v);

}  // namespace orvu::syncimport
