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
// Thread safety: stateless functions; a PrettyObject belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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
  // json_write_format_field: the leading `format` member.
  void format_field(std::uint32_t format);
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

}  // namespace orvu::syncfmt
