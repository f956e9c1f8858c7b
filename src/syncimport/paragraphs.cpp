/*
 * Merges the paragraphs of an addition into a text, appending only those the result does not
 * already contain.
 */
#include "syncimport/paragraphs.hpp"

#include "core/text.hpp"

namespace orvu::syncimport {

std::string merge_paragraphs(std::string_view text, std::string_view addition) {
  std::string_view trimmed = core::trim_unicode_space(text);
  // The text keeps its leading white space and loses its trailing white space; a text that is all
  // white space starts the result empty.
  std::string result =
      trimmed.empty() ? std::string()
                      : std::string(text.substr(
                            0, static_cast<size_t>(trimmed.data() + trimmed.size() - text.data())));
  size_t start = 0;
  while (start <= addition.size()) {
    size_t sep = addition.find("\n\n", start);
    std::string_view piece = addition.substr(
        start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    piece = core::trim_unicode_space(piece);
    // The search runs over the growing result, so a paragraph repeated in the addition is added
    // once, and a piece found inside a longer paragraph is skipped.
    if (!piece.empty() && result.find(piece) == std::string::npos) {
      if (!result.empty()) result += "\n\n";
      result += piece;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return result;
}

}  // namespace orvu::syncimport
