/*
 * Builds the messages that the record reader in json_record.hpp throws: a description of the value
 * it found, and the list of enum texts it expected. throw_invalid_type joins the first with the
 * caller's expected type into a ReadError.
 */
#include "core/json_record.hpp"

#include <fmt/format.h>

namespace orvu::json {

// Describes a value by its JSON type only. Just booleans, numbers and strings also show their
// content; containers are named without their contents.
std::string describe_unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      // dump() quotes and escapes a string, so the string x is shown as `string "x"`.
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by binary and discarded values, which have no case of their own.
    default:
      return "value";
  }
}

void throw_invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw ReadError(
      fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected));
}

// Names keep the given order; four names give "one of `a`, `b`, `c`, `d`".
std::string expected_variants(const std::vector<std::string_view>& names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace orvu::json
