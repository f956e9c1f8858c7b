// Turns a byte stream that arrives in arbitrary pieces into text without ever splitting a
// character: a sequence cut at the end of a piece waits for the next one. Invalid sequences
// become one U+FFFD per maximal subpart, as the Unicode Standard recommends and browsers do.
//
// Thread safety: one decoder per stream, used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace orvu::ownmodel {

class Utf8StreamDecoder {
 public:
  // The text of everything decodable so far; an unfinished sequence at the end is kept.
  std::string feed(std::string_view bytes);
  // The kept bytes, decoded leniently (U+FFFD for the unfinished sequence); empties the carry.
  std::string finish();
  bool has_carry() const { return !carry_.empty(); }
  void drop() { carry_.clear(); }

 private:
  std::string carry_;  // at most three bytes
};

// Lenient decoding of a whole text.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace orvu::ownmodel
