// Paragraph merge of knowledge index texts: the paragraphs of an addition that a text does not
// already hold are appended to it, each after a blank line.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace orvu::syncimport {

// The text (white space cut from its end) followed by every trimmed, non-empty paragraph of the
// addition (split at "\n\n") that the growing result does not already contain.
std::string merge_paragraphs(std::string_view text, std::string_view addition);

}  // namespace orvu::syncimport
