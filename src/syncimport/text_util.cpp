#include "syncimport/internal/text_util.hpp"

namespace orvu::syncimport::internal {

std::string utf8_prefix(std::string_view text, size_t n) {
  size_t count = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    // A continuation byte belongs to the code point before it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) break;
    ++count;
  }
  return std::string(text.substr(0, i));
}

bool is_json_path(std::string_view path) {
  return path.ends_with(".json");
}

}  // namespace orvu::syncimport::internal
