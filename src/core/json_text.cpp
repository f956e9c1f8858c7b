/*
 * Writes answers as compact JSON text and builds the pieces of JSON text that such answers may
 * carry. JsonTextWriter gathers compact text in current_ through a serializer that appends to that
 * string, and cuts it into binary pieces. write_json walks a value through LineWriter and copies
 * those pieces unchanged wherever it finds them.
 */
#include "core/json_text.hpp"

#include <memory>

namespace orvu::json {

namespace {

using ordered = nlohmann::ordered_json;
using Serializer = nlohmann::detail::serializer<ordered>;

// Compact (indent -1 in dump() terms), UTF-8 kept, invalid UTF-8 replaced.
void dump_compact(Serializer& serializer, const ordered& value) {
  // The arguments are no pretty printing, no ASCII escaping of non-ASCII text and an indent of 0.
  serializer.dump(value, false, false, 0);
}

class LineWriter {
 public:
  explicit LineWriter(std::ostream& out)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char>(out), ' ',
                    nlohmann::json::error_handler_t::replace) {}

  void write(const ordered& value, std::size_t depth) {
    // Checked before the depth limit, so a JSON text at the top of the line, or at any level the
    // walk reaches, is copied byte for byte.
    if (is_json_text(value)) {
      for (const ordered& piece : value) {
        const auto& bytes = piece.get_binary();
        out_.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
      }
      return;
    }
    // Deeper levels hold no JSON text: the serializer writes them whole.
    if (depth >= JSON_TEXT_DEPTH || !value.is_structured() || value.empty()) {
      dump_compact(serializer_, value);
      return;
    }
    const bool object = value.is_object();
    out_.put(object ? '{' : '[');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out_.put(',');
      first = false;
      if (object) {
        // The key goes through the serializer so that it is quoted and escaped exactly as dump()
        // would write it.
        dump_compact(serializer_, ordered(it.key()));
        out_.put(':');
      }
      write(*it, depth + 1);
    }
    out_.put(object ? '}' : ']');
  }

 private:
  std::ostream& out_;
  Serializer serializer_;
};

}  // namespace

struct JsonTextWriter::Scalars {
  explicit Scalars(std::string& into)
      : serializer(nlohmann::detail::output_adapter<char>(into), ' ',
                   nlohmann::json::error_handler_t::replace) {}
  Serializer serializer;
};

// scalars_ is declared after current_, so current_ already exists when the serializer is bound to
// it.
JsonTextWriter::JsonTextWriter() : scalars_(std::make_unique<Scalars>(current_)) {
  current_.reserve(PIECE_BYTES + PIECE_SLACK);
}

JsonTextWriter::~JsonTextWriter() = default;

void JsonTextWriter::value(const ordered& scalar) {
  dump_compact(scalars_->serializer, scalar);
  // The size is checked after each write, so a piece may pass PIECE_BYTES by one scalar; the
  // reserved slack absorbs small overruns.
  if (current_.size() >= PIECE_BYTES) next_piece();
}

void JsonTextWriter::next_piece() {
  pieces_.push_back(
      ordered::binary(ordered::binary_t::container_type(
                          reinterpret_cast<const std::uint8_t*>(current_.data()),
                          reinterpret_cast<const std::uint8_t*>(current_.data()) + current_.size()),
                      JSON_TEXT_SUBTYPE));
  current_.clear();
}

ordered JsonTextWriter::take() {
  // Also flushes when nothing was written at all, so the answer is never an empty array, which
  // is_json_text would not recognise.
  if (!current_.empty() || pieces_.empty()) next_piece();
  ordered out = ordered::array();
  out.get_ref<ordered::array_t&>() = std::move(pieces_);
  pieces_.clear();
  return out;
}

bool is_json_text(const ordered& value) {
  if (!value.is_array() || value.empty()) return false;
  const ordered& first = value.front();
  if (!first.is_binary()) return false;
  const auto& bytes = first.get_binary();
  return bytes.has_subtype() && bytes.subtype() == JSON_TEXT_SUBTYPE;
}

void write_json(std::ostream& out, const ordered& value) {
  LineWriter(out).write(value, 0);
}

}  // namespace orvu::json
