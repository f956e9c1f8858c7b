// JSON text written ahead, carried inside an answer: a command whose answer is millions of small
// values (rows of a query) writes them as text as it reads them, since a tree of them takes
// several times the text's size. The text sits in the answer as one value (an array of pieces
// of the JSON text, each a byte string with JSON_TEXT_SUBTYPE), and write_json writes those
// pieces as they stand: the line is the one dump() would write for the tree the text spells.
//
// Only a front-end that writes answers as text itself says it takes such values
// (Call::takes_json_text); every other caller gets trees. A piece of JSON text is recognised
// only as a field or element within the first JSON_TEXT_DEPTH levels of a line.
//
// Thread safety: touches only the values given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::json {

inline constexpr std::uint64_t JSON_TEXT_SUBTYPE = 0x4A54;  // "JT"
inline constexpr std::size_t JSON_TEXT_DEPTH = 6;

// Writes one JSON value as text in pieces of about PIECE_BYTES, scalars exactly as nlohmann's
// compact dump writes them (text that is not UTF-8 replaced).
class JsonTextWriter {
 public:
  static constexpr std::size_t PIECE_BYTES = 1 << 20;
  static constexpr std::size_t PIECE_SLACK = 4096;
  JsonTextWriter();
  ~JsonTextWriter();
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  void raw(char c) {
    current_.push_back(c);
    if (current_.size() >= PIECE_BYTES) next_piece();
  }
  void value(const nlohmann::ordered_json& scalar);
  // The text written so far, as one value of an answer; the writer is empty afterwards.
  nlohmann::ordered_json take();

 private:
  void next_piece();
  struct Scalars;
  std::vector<nlohmann::ordered_json> pieces_;
  std::string current_;
  std::unique_ptr<Scalars> scalars_;  // writes into current_
};

bool is_json_text(const nlohmann::ordered_json& value);

// The compact text of value (as dump() with invalid UTF-8 replaced), pieces of JSON text
// written as they stand.
void write_json(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace orvu::json
