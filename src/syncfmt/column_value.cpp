/*
 * Converts between JSON values and SQLite column values in both directions. Blobs travel as a
 * one-key object holding their base64 text: sql_value_to_json produces it and json_to_sql_value
 * turns it back into bytes.
 */
#include "syncfmt/column_value.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "syncfmt/json_writer.hpp"

namespace orvu::syncfmt {

namespace {

// Standard base64 with canonical padding and trailing bits, so one blob has one text.
std::optional<std::string> decode_canonical(const std::string& text) {
  auto bytes = core::base64_decode(text);
  // Re-encoding must give back the same text, so input with other padding or stray bits in its
  // last character is refused.
  if (!bytes || core::base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace

ColumnValue json_to_sql_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      return SqlNullValue{};
    case T::boolean:
      return std::int64_t{v.get<bool>() ? 1 : 0};
    case T::number_integer:
      return v.get<std::int64_t>();
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // 9223372036854775807 stays an integer; 9223372036854775808 and above become a double, which
      // holds such values only approximately.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case T::number_float:
      return v.get<double>();
    case T::string:
      return v.get<std::string>();
    case T::array:
      return to_compact_json(v);
    case T::object: {
      // Only an object whose single key is BLOB_KEY is a blob; any other object is stored as JSON
      // text. A non-text blob value gives an empty blob, and undecodable or non-canonical base64
      // gives null.
      if (v.size() == 1) {
        auto it = v.find(BLOB_KEY);
        if (it != v.end()) {
          if (!it->is_string()) return SqlBlob{};
          auto bytes = decode_canonical(it->get_ref<const std::string&>());
          if (!bytes) return SqlNullValue{};
          return SqlBlob{std::move(*bytes)};
        }
      }
      return to_compact_json(v);
    }
  }
  return SqlNullValue{};
}

nlohmann::json sql_value_to_json(const ColumnValue& value) {
  struct Visitor {
    nlohmann::json operator()(const SqlNullValue&) const { return nullptr; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(double d) const {
      // JSON has no NaN or infinity, so those become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    nlohmann::json operator()(const std::string& s) const {
      if (core::is_valid_utf8(s)) return s;
      // Invalid UTF-8 is replaced lossily rather than refused.
      return core::utf8_lossy(s);
    }
    nlohmann::json operator()(const SqlBlob& b) const {
      return nlohmann::json{{BLOB_KEY, core::base64_encode(b.bytes)}};
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace orvu::syncfmt
