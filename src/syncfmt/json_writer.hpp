// The byte-exact JSON writers of the sync folder. Every computer must write the same bytes for
// the same data, or each sync would commit noise, so nothing here depends on the locale, the
// library's defaults or the platform.
//
// Pretty style (every file of the tree but the parts index): objects open with "{" and a line
// break, one member per line indented by two blanks per level as `"key": value`, members
// separated by "," at the end of the line, "}" on its own line at the parent's indentation,
// no line break after the last "}". Empty objects and arrays are "{}" and "[]"; arrays put one
// element per line like objects.
// Compact style: no blanks and no line breaks at all.
// Both: strings escape only the quotation mark, the reverse solidus and control characters
// (\b \f \n \r \t, else \u00xx); every other character is written as itself, invalid UTF-8 as
// U+FFFD. A REAL is written in the shortest form that reads back as the same double and always
// as a float (2.0, never 2), so its storage class survives the round trip; NaN and infinities
// are null. Members of a nlohmann::json object come in ascending byte order of their keys,
// those of an ordered_json in insertion order.
//
// A described record (core/json_fields.hpp) is written member by member in its fields() order
// by write_pretty_record: texts, optional texts (null when absent), unsigned numbers, nested
// records and maps as objects, JSON values as they stand; a field made with omit_empty is left
// out while it is empty.
//
// Thread safety: stateless functions; a PrettyObject belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/json_fields.hpp"

namespace orvu::syncfmt {

std::string to_pretty_json(const nlohmann::json& value);
std::string to_pretty_json(const nlohmann::ordered_json& value);
std::string to_compact_json(const nlohmann::json& value);
std::string to_compact_json(const nlohmann::ordered_json& value);

// The number form used by both styles.
void append_json_real(std::string& out, double value);
void append_json_string(std::string& out, std::string_view text);

// Writes one object member by member in the pretty style, straight into `out`, so a record
// file is never built as a JSON tree first. Open one at the nesting level where it stands
// (0 for a file's top object); close() ends it.
class PrettyObject {
 public:
  PrettyObject(std::string& out, int level);
  // A writer for the object that stands as the value after parent.nested_key().
  static PrettyObject nested_in(PrettyObject& parent) {
    return PrettyObject(parent.out_, parent.level_ + 1);
  }
  PrettyObject(const PrettyObject&) = delete;
  PrettyObject& operator=(const PrettyObject&) = delete;

  // json_write_field: a text member.
  void field(std::string_view key, std::string_view text);
  // json_write_opt_field: a text member, null when absent.
  void opt_field(std::string_view key, const std::optional<std::string>& text);
  void uint_field(std::string_view key, std::uint64_t value);
  void value_field(std::string_view key, const nlohmann::json& value);
  void value_field(std::string_view key, const nlohmann::ordered_json& value);
  // Starts a member whose value is a nested object, written through nested_in(*this).
  void nested_key(std::string_view key);
  void close();

 private:
  void begin_member(std::string_view key);
  std::string& out_;
  int level_;
  bool empty_ = true;
};

namespace internal {

template <class M>
inline constexpr bool is_text_map = false;
template <class V>
inline constexpr bool is_text_map<std::map<std::string, V>> = true;

template <class M>
inline constexpr bool is_json_value =
    std::is_same_v<M, nlohmann::json> || std::is_same_v<M, nlohmann::ordered_json>;

template <json::Record R>
void write_members(PrettyObject& o, const R& r);

template <class M>
void write_member(PrettyObject& o, std::string_view key, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    o.field(key, value);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    o.opt_field(key, value);
  } else if constexpr (std::is_unsigned_v<M> && !std::is_same_v<M, bool>) {
    o.uint_field(key, value);
  } else if constexpr (json::Record<M> || is_text_map<M>) {
    o.nested_key(key);
    PrettyObject nested = PrettyObject::nested_in(o);
    if constexpr (json::Record<M>) {
      write_members(nested, value);
    } else {
      for (const auto& [k, v] : value) write_member(nested, k, v);
    }
    nested.close();
  } else {
    static_assert(is_json_value<M>, "no pretty form for this member type");
    o.value_field(key, value);
  }
}

template <json::Record R>
void write_members(PrettyObject& o, const R& r) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.omit_empty && json::is_empty_value(r.*(f.member))) return;
              write_member(o, f.key, r.*(f.member));
            }(),
            ...);
      },
      R::fields());
}

}  // namespace internal

// The record as a file's top object in the pretty style.
template <json::Record R>
std::string write_pretty_record(const R& record) {
  std::string out;
  PrettyObject o(out, 0);
  internal::write_members(o, record);
  o.close();
  return out;
}

}  // namespace orvu::syncfmt
