// The describing half of the record descriptions (see json_record.hpp): field lists, enum texts
// and the concepts, without nlohmann/json. A header that only declares its records includes this;
// the files that read or write them include json_record.hpp.
//
// Thread safety: stateless templates.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvu::json {

enum class Presence { Required, Default };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  // Written only when the member differs from its empty value (none, 0, an empty map).
  bool omit_empty = false;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::Required};
}
// Absent (or, in array form, not given): the member keeps its initial value.
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, Presence::Default};
}

// As optional(), and left out of what is written while it holds its empty value.
template <class R, class M>
constexpr Field<R, M> omit_empty(std::string_view key, M R::*member) {
  return {key, member, Presence::Default, true};
}

// What omit_empty leaves out: none, 0, an empty text, list or map.
template <class M>
constexpr bool is_empty_value(const M& value) {
  if constexpr (requires { value.has_value(); })
    return !value.has_value();
  else if constexpr (std::is_arithmetic_v<M>)
    return value == M{};
  else if constexpr (requires { value.empty(); })
    return value.empty();
  else
    return false;
}

template <class E>
struct EnumTexts;  // static constexpr std::array<std::pair<std::string_view, E>, N> values;

template <class T>
concept Record = requires {
  T::record_name;
  T::fields();
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::values;
};

}  // namespace orvu::json
