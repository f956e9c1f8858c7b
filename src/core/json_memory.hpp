// Building and freeing large JSON values without a second copy of them.
//
// An ordered object is a vector whose entries are copied, not moved, when it grows (their keys
// are const), so a large field set before the room runs out would be copied whole:
// ordered_object() makes the room first.
//
// nlohmann::json destroys a container by first moving all of its children into a stack of its
// own (which keeps deep values from exhausting the call stack), so destroying an answer that holds
// a 20 MB byte array briefly takes as much memory again. release() empties containers from the
// leaves up instead, which frees element by element.
//
// Thread safety: touches only the value given.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace orvu::json {

inline nlohmann::ordered_json ordered_object(std::size_t fields) {
  auto out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(fields);
  return out;
}

template <class Json>
void release(Json& value, std::size_t depth = 0) {
  // Deeper values are left to the library's own (stack-safe) destruction.
  constexpr std::size_t MAX_DEPTH = 64;
  if (depth > MAX_DEPTH) return;
  if (value.is_array()) {
    auto& items = value.template get_ref<typename Json::array_t&>();
    while (!items.empty()) {
      release(items.back(), depth + 1);
      items.pop_back();
    }
    items.shrink_to_fit();
  } else if (value.is_object()) {
    for (auto& item : value.items()) release(item.value(), depth + 1);
  }
}

}  // namespace orvu::json
