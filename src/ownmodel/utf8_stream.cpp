#include "ownmodel/internal/utf8_stream.hpp"

namespace orvu::ownmodel {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

enum class Step { Valid, Invalid, Unfinished };

// Looks at the sequence starting at s[i]. Valid: n is its length. Invalid: n is the length of the
// maximal subpart to replace (at least 1). Unfinished: the input ends inside a valid prefix.
Step next_sequence(std::string_view s, size_t i, size_t& n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  n = 1;
  if (c < 0x80) return Step::Valid;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return Step::Invalid;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      n = k;
      return Step::Unfinished;
    }
    unsigned char cc = b(i + k);
    bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
    if (!ok) {
      n = k;
      return Step::Invalid;
    }
  }
  n = len;
  return Step::Valid;
}

// Decodes s into out; returns the length of an unfinished tail left undecoded (0 when final).
size_t decode(std::string_view s, std::string& out, bool final) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  size_t run = 0;  // start of the current stretch of valid bytes
  while (i < s.size()) {
    size_t n;
    Step step = next_sequence(s, i, n);
    if (step == Step::Valid) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (step == Step::Unfinished && !final) return s.size() - i;
    out.append(REPLACEMENT);
    i += n;
    run = i;
  }
  out.append(s.substr(run));
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  if (carry_.empty()) {
    size_t tail = decode(bytes, out, false);
    carry_.assign(bytes.substr(bytes.size() - tail));
    return out;
  }
  // Only the few carried bytes are joined with the piece; the rest is decoded in place.
  std::string head = carry_;
  size_t take = std::min<size_t>(bytes.size(), 4 - head.size());
  head.append(bytes.substr(0, take));
  size_t n;
  Step step = next_sequence(head, 0, n);
  carry_.clear();
  if (step == Step::Unfinished) {
    carry_ = head;  // still unfinished: the whole piece was shorter than the sequence
    return out;
  }
  if (step == Step::Valid)
    out.append(head.substr(0, n));
  else
    out.append(REPLACEMENT);
  // n bytes of head are consumed; the ones beyond the old carry came from this piece.
  size_t from_piece = n - (head.size() - take);
  std::string rest;
  size_t tail = decode(bytes.substr(from_piece), rest, false);
  out += rest;
  carry_.assign(bytes.substr(bytes.size() - tail));
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  decode(carry_, out, true);
  carry_.clear();
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  decode(bytes, out, true);
  return out;
}

}  // namespace orvu::ownmodel
