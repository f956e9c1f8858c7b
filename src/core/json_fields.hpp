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
