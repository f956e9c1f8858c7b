// File contents as the page sends and receives them: a JSON array of numbers 0-255.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::workspace {

inline nlohmann::ordered_json byte_array(std::string_view bytes) {
  nlohmann::ordered_json::array_t out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out.emplace_back(static_cast<std::uint64_t>(b));
  return nlohmann::ordered_json(std::move(out));
}

inline std::string_view as_bytes(const std::vector<std::uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace orvu::workspace
