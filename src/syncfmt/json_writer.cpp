/*
 * Produces JSON text by hand so the bytes depend only on the value. write_value dispatches on the
 * nlohmann type, write_container lays out objects and arrays in either style, and
 * append_json_string and append_json_real give the fixed forms of strings and numbers.
 * PrettyObject writes the same pretty layout member by member into a caller's string, tracking
 * whether it has written a member so close() can emit "{}" or a closing line. The json and
 * ordered_json overloads share these templates, so key order comes from each container's own
 * iteration.
 */
#include "syncfmt/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace orvu::syncfmt {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void indent(std::string& out, int level) {
  out.append(static_cast<size_t>(level) * 2, ' ');
}

template <class J>
void write_value(std::string& out, const J& v, int level, bool pretty);

template <class I>
void append_integer(std::string& out, I value) {
  // 24 characters hold any 64-bit integer in decimal, the longest being -9223372036854775808 at
  // 20, so to_chars always fits here.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

template <class J>
void write_container(std::string& out, const J& v, int level, bool pretty) {
  const bool object = v.is_object();
  // Empty containers stay inline even in the pretty style, with no line break between the
  // brackets.
  if (v.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // In the pretty style each element starts on its own line one level deeper, and the closing
    // bracket returns to this level; the compact style writes neither.
    if (pretty) {
      out += '\n';
      indent(out, level + 1);
    }
    if (object) {
      append_json_string(out, it.key());
      out += pretty ? ": " : ":";
    }
    // Elements are written at level + 1 so their own nested lines indent under this container.
    write_value(out, *it, level + 1, pretty);
  }
  if (pretty) {
    out += '\n';
    indent(out, level);
  }
  out += object ? '}' : ']';
}

template <class J>
void write_value(std::string& out, const J& v, int level, bool pretty) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_integer(out, v.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_integer(out, v.template get<std::uint64_t>());
      return;
    case T::number_float:
      append_json_real(out, v.template get<double>());
      return;
    case T::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      return;
    case T::binary:
      // Never produced by our readers; written as what a reader would make of it.
      out += "null";
      return;
    case T::object:
    case T::array:
      write_container(out, v, level, pretty);
      return;
  }
}

}  // namespace

void append_json_real(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  // Without a format argument std::to_chars gives the shortest text that reads back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // For example 2.0 prints as "2" and becomes "2.0", while 1e+20 already holds an 'e' and is kept
  // as it is.
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out += text;
  // A float must read back as a float: "2" would come back as INTEGER.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 is first replaced through core::utf8_lossy, and that result is then written by
  // the escaping path below.
  if (!core::is_valid_utf8(text)) {
    append_json_string(out, core::utf8_lossy(text));
    return;
  }
  out += '"';
  size_t run = 0;  // start of the run of bytes written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x20 and above other than the quote and backslash, including every byte of a
    // multi-byte character, are copied in runs; each escape first flushes the pending run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string to_pretty_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

std::string to_pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

std::string to_compact_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

// The opening brace is written at once; line breaks and indentation come from begin_member and
// close.
PrettyObject::PrettyObject(std::string& out, int level) : out_(out), level_(level) {
  out_ += '{';
}

void PrettyObject::begin_member(std::string_view key) {
  // The separator goes before every member but the first, so no trailing comma is ever written.
  if (!empty_) out_ += ',';
  empty_ = false;
  out_ += '\n';
  indent(out_, level_ + 1);
  append_json_string(out_, key);
  out_ += ": ";
}

void PrettyObject::field(std::string_view key, std::string_view text) {
  begin_member(key);
  append_json_string(out_, text);
}

void PrettyObject::opt_field(std::string_view key, const std::optional<std::string>& text) {
  begin_member(key);
  if (text)
    append_json_string(out_, *text);
  else
    out_ += "null";
}

void PrettyObject::uint_field(std::string_view key, std::uint64_t value) {
  begin_member(key);
  append_integer(out_, value);
}

void PrettyObject::value_field(std::string_view key, const nlohmann::json& value) {
  begin_member(key);
  // The value is written one level deeper so a nested container's lines indent under its key.
  write_value(out_, value, level_ + 1, true);
}

void PrettyObject::value_field(std::string_view key, const nlohmann::ordered_json& value) {
  begin_member(key);
  write_value(out_, value, level_ + 1, true);
}

void PrettyObject::nested_key(std::string_view key) {
  begin_member(key);
}

void PrettyObject::close() {
  // An object that got no members closes as "{}" right after its opening brace.
  if (empty_) {
    out_ += '}';
    return;
  }
  out_ += '\n';
  indent(out_, level_);
  out_ += '}';
}

}  // namespace orvu::syncfmt
