// Reading a page operation's arguments by a record description (core/json_record.hpp): the
// record lists its fields with arg / required_arg, and read_op_args reads them with core's value
// readers.
//
// The loop differs from the strict record reader where the page's library and the texts the page
// has long seen require it:
// - a null counts as absent, except in a raw-JSON field of a record read from one place only;
// - a record with `static constexpr bool OPTIONS_TOO = true` also finds a field under "options";
// - a refusal names the argument ("invalid argument `x`", or the text of the field's type);
// - arguments that are not an object count as none.
//
// Thread safety: stateless templates.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_record.hpp"
#include "shell/gtk/texts.hpp"

namespace orvu::gtk {

// A resource number ("rid"); refused as missing unless it is an unsigned integer.
struct Rid {
  uint64_t value = 0;
};

// A value of type T, or absent when the page sent something else: for arguments that the
// operations have always ignored when they have the wrong type.
template <class T>
struct Lenient {
  std::optional<T> value;
};

// Field descriptions for the records: an argument the page may leave out, or one it must send.
template <class R, class M>
constexpr orvu::json::Field<R, M> arg(std::string_view key, M R::*member) {
  return orvu::json::optional(key, member);
}
template <class R, class M>
constexpr orvu::json::Field<R, M> required_arg(std::string_view key, M R::*member) {
  return orvu::json::required(key, member);
}

// The text that refuses a field of type M; it takes the field's key.
template <class M>
inline constexpr const char* REFUSAL = texts::BAD_ARGUMENT;
template <>
inline constexpr const char* REFUSAL<Rid> = texts::MISSING_RESOURCE;

namespace internal {

template <class R>
constexpr bool options_too() {
  if constexpr (requires { R::OPTIONS_TOO; })
    return R::OPTIONS_TOO;
  else
    return false;
}

template <class R, class M>
void read_field(R& out, const orvu::json::Field<R, M>& field, const nlohmann::json* const* scopes) {
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json* scope = scopes[i];
    if (scope == nullptr) continue;
    auto it = scope->find(field.key);
    // Raw JSON keeps a null as sent, unless the field may also sit under "options".
    bool null_is_absent = !std::is_same_v<M, nlohmann::json> || options_too<R>();
    if (it == scope->end() || (it->is_null() && null_is_absent)) continue;
    try {
      out.*(field.member) = orvu::json::read<M>(*it);
    } catch (const orvu::json::ReadError&) {
      throw AppError::other(fmt::format(REFUSAL<M>, field.key));
    }
    return;
  }
  if (field.presence == orvu::json::Presence::Required)
    throw AppError::other(fmt::format(REFUSAL<M>, field.key));
}

}  // namespace internal

// The record R from the page's arguments, or AppError with the text for the page.
template <class R>
R read_op_args(const nlohmann::json& args) {
  R out{};
  const nlohmann::json* scopes[2] = {args.is_object() ? &args : nullptr, nullptr};
  if constexpr (internal::options_too<R>()) {
    if (scopes[0]) {
      auto it = args.find("options");
      if (it != args.end() && it->is_object()) scopes[1] = &*it;
    }
  }
  std::apply([&](const auto&... field) { (internal::read_field(out, field, scopes), ...); },
             R::fields());
  return out;
}

}  // namespace orvu::gtk

namespace orvu::json {

template <>
struct Value<gtk::Rid> {
  static gtk::Rid read(const nlohmann::json& v) {
    if (!v.is_number_unsigned()) throw ReadError("not a resource");
    return {v.get<uint64_t>()};
  }
};

template <class T>
struct Value<gtk::Lenient<T>> {
  static gtk::Lenient<T> read(const nlohmann::json& v) {
    try {
      return {Value<T>::read(v)};
    } catch (const ReadError&) {
      return {};
    }
  }
};

}  // namespace orvu::json
