/*
 * Supplies the sync import's JSON helpers: a structural equality that tells numbers apart by kind,
 * member and string-field lookups that answer null or none instead of throwing, parsing that
 * refuses too-deep nesting, and compact dumping. equal_at carries a depth count bounded by
 * json::MAX_NESTING, and json_equal and json_equal_opt are its entry points.
 */
#include "syncimport/internal/json_util.hpp"

#include <cstdint>

#include "core/error.hpp"
#include "core/json_strict.hpp"

namespace orvu::syncimport {

namespace {

enum class NumberKind { NonNegative, Negative, Float };

// Integers that are zero or above share one kind whatever their signedness, so 5 stored signed and
// 5 stored unsigned compare equal, while 5 and 5.0 fall in different kinds and never do.
NumberKind number_kind(const nlohmann::json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

bool equal_at(const nlohmann::json& a, const nlohmann::json& b, int depth) {
  // Past the nesting bound the comparison answers unequal instead of recursing further.
  if (static_cast<std::size_t>(depth) > json::MAX_NESTING) return false;
  if (a.is_number() && b.is_number()) {
    NumberKind ka = number_kind(a);
    if (ka != number_kind(b)) return false;
    switch (ka) {
      case NumberKind::Float:
        return a.get<double>() == b.get<double>();  // NaN != NaN
      case NumberKind::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::NonNegative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!equal_at(a[i], b[i], depth + 1)) return false;
      return true;
    }
    case nlohmann::json::value_t::object: {
      // Equal sizes plus every key of a found in b with an equal value means the key sets match;
      // member order plays no part.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal_at(*it, *other, depth + 1)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  return equal_at(a, b, 0);
}

bool json_equal_opt(const nlohmann::json* a, const nlohmann::json* b) {
  // Two nulls are equal; one null against a value is not.
  if (a == nullptr || b == nullptr) return a == b;
  return json_equal(*a, *b);
}

const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> str_field(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  // The depth check runs on the raw text first, so the parser never meets deeper nesting;
  // malformed text comes back discarded rather than thrown.
  if (json::nests_deeper_than(text, json::MAX_NESTING)) return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

nlohmann::json parse_strict_bounded(std::string_view text) {
  return json::parse_strict(text);  // itself refuses nesting deeper than json::MAX_NESTING
}

std::string compact_text(const nlohmann::json& v) {
  // No indent, non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvu::syncimport
