// Records described once and read or written by that description.
//
// A record type declares its fields in order:
//
//   struct DbExecuteArgs {
//     std::string sql;
//     nlohmann::json params;
//     DbMethod method;
//     static constexpr std::string_view record_name = "DbExecuteArgs";
//     static constexpr auto fields() {
//       using R = DbExecuteArgs;
//       return std::tuple{json::required("sql", &R::sql), json::required("params", &R::params),
//                         json::required("method", &R::method)};
//     }
//   };
//
// and an enum declares its texts with a specialisation of EnumTexts. Reading accepts an object
// (unknown keys ignored, duplicate keys refused by the strict parser) or an array of the field
// values in order, and fails with ReadError carrying the reader's message ("missing field `sql`",
// "invalid length 2, expected struct DbExecuteArgs with 3 elements", ...).
//
// Thread safety: stateless templates.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/json_memory.hpp"

namespace orvu::json {

// Thrown by the reads below for a value of the wrong type, range, length or text. It carries only
// the message and no position in the input.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a JSON value is, in the reader's words: "string \"x\"", "integer `5`", "map".
std::string describe_unexpected(const nlohmann::json& value);
[[noreturn]] void throw_invalid_type(const nlohmann::json& value, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(const std::vector<std::string_view>& names);

// Left undefined, so read and write compile only for types with a specialisation below. A record
// member of any other type fails at compile time.
template <class T>
struct Value;

template <class T>
T read(const nlohmann::json& v) {
  return Value<T>::read(v);
}

template <class T>
nlohmann::ordered_json write(const T& v) {
  return Value<T>::write(v);
}

template <>
struct Value<nlohmann::json> {
  static nlohmann::json read(const nlohmann::json& v) { return v; }
  static nlohmann::ordered_json write(const nlohmann::json& v) {
    // Converts through text, so the written object's keys come out in the sorted order that
    // nlohmann::json keeps them in. The cost grows with the size of the value.
    return nlohmann::ordered_json::parse(v.dump());
  }
};

template <>
struct Value<nlohmann::ordered_json> {
  static nlohmann::ordered_json read(const nlohmann::json& v) {
    // Also goes through text; the keys arrive already sorted, since the source json holds them
    // that way.
    return nlohmann::ordered_json::parse(v.dump());
  }
  static nlohmann::ordered_json write(const nlohmann::ordered_json& v) { return v; }
};

template <>
struct Value<std::string> {
  static std::string read(const nlohmann::json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
  static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <>
struct Value<bool> {
  static bool read(const nlohmann::json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
  static nlohmann::ordered_json write(bool v) { return v; }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Value<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<I, std::int64_t>)
      return "i64";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
      return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>)
      return "i32";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
      return "u32";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
      return "u16";
    else if constexpr (std::is_same_v<I, std::uint8_t>)
      return "u8";
    else
      return "an integer";
  }
  static I read(const nlohmann::json& v) {
    // nlohmann keeps a non-negative integer parsed from text as unsigned, so 300 read as u8 takes
    // this branch: 300 > 255 gives "invalid value: integer `300`, expected u8".
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        throw ReadError("invalid value: integer `" + std::to_string(u) + "`, expected " +
                        std::string(name()));
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      // Negative numbers reach this branch: for u8, -1 is below the minimum 0 and is refused. The
      // upper test converts both sides to uint64_t, so the signed value is never compared with an
      // unsigned maximum.
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) >
                        static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
        throw ReadError("invalid value: integer `" + std::to_string(s) + "`, expected " +
                        std::string(name()));
      return static_cast<I>(s);
    }
    // Floats such as 5.0, strings and all other non-integers are refused here.
    throw_invalid_type(v, name());
  }
  static nlohmann::ordered_json write(I v) { return v; }
};

template <>
struct Value<double> {
  static double read(const nlohmann::json& v) {
    // Integers are accepted as well, so 5 reads as 5.0.
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
  static nlohmann::ordered_json write(double v) {
    // JSON has no NaN or infinity, so they are written as null; reading that null back as a double
    // then fails.
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
};

template <class T>
struct Value<std::optional<T>> {
  static std::optional<T> read(const nlohmann::json& v) {
    // null reads as nullopt; any other value must read as T.
    if (v.is_null()) return std::nullopt;
    return Value<T>::read(v);
  }
  static nlohmann::ordered_json write(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Value<T>::write(*v);
  }
};

template <class T>
struct Value<std::vector<T>> {
  static std::vector<T> read(const nlohmann::json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Value<T>::read(e));
    return out;
  }
  static nlohmann::ordered_json write(const std::vector<T>& v) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(Value<T>::write(e));
    return out;
  }
};

template <class T>
struct Value<std::map<std::string, T>> {
  static std::map<std::string, T> read(const nlohmann::json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Value<T>::read(*it));
    return out;
  }
  static nlohmann::ordered_json write(const std::map<std::string, T>& v) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) out[k] = Value<T>::write(e);
    return out;
  }
};

template <TextEnum E>
struct Value<E> {
  static E read(const nlohmann::json& v) {
    // Compares the text with each listed name in order. The names gathered along the way form the
    // message: "c" against texts a and b gives "unknown variant `c`, expected `a` or `b`".
    if (!v.is_string()) throw_invalid_type(v, "string or map");
    const auto& text = v.get_ref<const std::string&>();
    std::vector<std::string_view> names;
    for (const auto& [name, value] : EnumTexts<E>::values) {
      if (name == text) return value;
      names.push_back(name);
    }
    throw ReadError("unknown variant `" + text + "`, expected " + expected_variants(names));
  }
  static nlohmann::ordered_json write(E v) {
    for (const auto& [name, value] : EnumTexts<E>::values)
      if (value == v) return std::string(name);
    // A value with no listed text is written as null, which read() then refuses.
    return nullptr;
  }
};

template <class E>
requires TextEnum<E> std::string_view enum_text(E v) {
  for (const auto& [name, value] : EnumTexts<E>::values)
    if (value == v) return name;
  // Returns an empty view for a value with no listed text.
  return {};
}

template <Record R>
struct Value<R> {
  static R read(const nlohmann::json& v) {
    // Starts from a value-initialised record, so any field that is not read keeps its default
    // member value.
    R out{};
    constexpr auto fields = R::fields();
    constexpr size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    if (v.is_object()) {
      std::string missing;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  // Fields are looked up by key in declaration order. A type error in a present
                  // field is thrown at once, so it wins over a missing field. Only the first
                  // missing required key, in field order, is kept.
                  auto it = v.find(f.key);
                  if (it != v.end()) {
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    out.*(f.member) = Value<M>::read(*it);
                  } else if (f.presence == Presence::Required && missing.empty()) {
                    missing = f.key;
                  }
                }(),
                ...);
          },
          fields);
      if (!missing.empty()) throw ReadError("missing field `" + missing + "`");
      return out;
    }
    // Elements map to fields by position. Once the array runs out, later optional fields keep
    // their defaults and the first required one fails: 2 elements for the 3 required fields of
    // DbExecuteArgs give "invalid length 2, expected struct DbExecuteArgs with 3 elements".
    if (v.is_array()) {
      const std::string expected = "struct " + std::string(R::record_name) + " with " +
                                   std::to_string(count) + (count == 1 ? " element" : " elements");
      size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (index < v.size()) {
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    out.*(f.member) = Value<M>::read(v[index]);
                  } else if (f.presence == Presence::Required) {
                    throw ReadError("invalid length " + std::to_string(v.size()) + ", expected " +
                                    expected);
                  }
                  ++index;
                }(),
                ...);
          },
          fields);
      // Checked only after every field has been read, so a bad element is reported before surplus
      // ones. 4 elements for 3 fields give "invalid length 4, expected fewer elements in array".
      if (v.size() > count)
        throw ReadError("invalid length " + std::to_string(v.size()) +
                        ", expected fewer elements in array");
      return out;
    }
    throw_invalid_type(v, "struct " + std::string(R::record_name));
  }

  static nlohmann::ordered_json write(const R& r) {
    // Reserves one entry per field first, so adding the fields never copies the object. Keys
    // follow the order of fields().
    auto out = ordered_object(std::tuple_size_v<decltype(R::fields())>);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(r.*(f.member))>;
                // An omit_empty field holding none, 0 or an empty container is left out entirely,
                // rather than written as null, 0 or [].
                if (f.omit_empty && is_empty_value(r.*(f.member))) return;
                out[std::string(f.key)] = Value<M>::write(r.*(f.member));
              }(),
              ...);
        },
        R::fields());
    return out;
  }
};

}  // namespace orvu::json
