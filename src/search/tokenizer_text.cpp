// The text stages of the tokenizer: normalisers, pre-tokenisers, WordPiece and the added-token
// split, with the character rules of the reference tokenizers (Unicode White_Space, general
// categories) on ICU.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "search/internal/tokenizer_parts.hpp"
#include "search/tokenizer.hpp"

namespace orvu::search::tok {

// ASCII bytes are taken directly; any other sequence is decoded by ICU's U8_NEXT, which advances i
// and yields a negative value for an ill-formed or cut-off sequence, refusing the whole text.
// Empty input gives an empty string, not nullopt. Reserving bytes.size() suffices because each
// code point takes at least one byte.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Appends to out without clearing it; the 1-to-4-byte length thresholds are the same ones
// WordPiece::tokenize uses for character boundaries.
void append_utf8(std::u32string_view text, std::string& out) {
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// In ASCII: space, tab, line feed, vertical tab, form feed and carriage return; beyond ASCII, the
// Unicode White_Space property.
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The ASCII ranges take in every printable ASCII character that is neither a letter, a digit nor
// space, so symbols such as $, + and ^ count; beyond ASCII only general category P does.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// Beyond ASCII, the Alphabetic property or any Number category.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

namespace {

bool all_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// Control characters in the reference's sense: Cc, Cf, Cn and Co, except the three that
// count as white space.
bool is_control(char32_t c) {
  // Tab, line feed and carriage return are white space instead, so clean_text turns them into
  // spaces rather than deleting them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK)) != 0;
}

// A character in these ranges gets a space on each side in bert_normalize, so the pre-tokeniser
// later makes it a word of its own.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::u32string to_u32(const icu::UnicodeString& s) {
  // Sized by countChar32 for toUTF32 to fill, then cut to the count it reports; a negative count
  // gives an empty string.
  std::u32string out(static_cast<size_t>(s.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n =
      s.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

icu::UnicodeString to_icu(std::u32string_view s) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                       static_cast<int32_t>(s.size()));
}

enum class Form { Nfc, Nfd, Nfkc, Nfkd };

// An ICU failure leaves text unchanged rather than throwing.
void normal_form(Form form, std::u32string& text) {
  if (all_ascii(text)) return;  // every form leaves ASCII as it is
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::Nfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::Nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::Nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::Nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || n == nullptr) return;
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  if (U_SUCCESS(status)) text = to_u32(out);
}

// Full Unicode lower-casing (root locale: final sigma, İ to i̇).
void lowercase(std::u32string& text) {
  // For pure ASCII, the fast path gives the same result as root-locale lowercasing.
  if (all_ascii(text)) {
    for (char32_t& c : text)
      if (c >= 'A' && c <= 'Z') c += 0x20;
    return;
  }
  icu::UnicodeString s = to_icu(text);
  s.toLower(icu::Locale::getRoot());
  text = to_u32(s);
}

template <class Drop>
void erase_if_chars(std::u32string& text, Drop drop) {
  text.erase(std::remove_if(text.begin(), text.end(), drop), text.end());
}

// Runs in a fixed order: control and null characters removed with white space mapped to a space,
// listed characters spaced, accents stripped, lowercasing. Stripping decomposes to NFD and removes
// nonspacing marks, so é becomes e plus a combining acute and then e; the text stays decomposed.
void bert_normalize(const NormStep& step, std::u32string& text) {
  if (step.clean_text) {
    erase_if_chars(text, [](char32_t c) { return c == 0 || c == 0xFFFD || is_control(c); });
    for (char32_t& c : text)
      if (is_whitespace(c)) c = U' ';
  }
  if (step.chinese_chars && !all_ascii(text)) {
    std::u32string spaced;
    spaced.reserve(text.size());
    for (char32_t c : text) {
      if (is_chinese_char(c)) {
        spaced.push_back(U' ');
        spaced.push_back(c);
        spaced.push_back(U' ');
      } else {
        spaced.push_back(c);
      }
    }
    text = std::move(spaced);
  }
  if (step.strip_accents && !all_ascii(text)) {
    normal_form(Form::Nfd, text);
    erase_if_chars(
        text, [](char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; });
  }
  if (step.lowercase) lowercase(text);
}

}  // namespace

// Applies the steps in file order on the text in place.
void normalize(const std::vector<NormStep>& steps, std::u32string& text) {
  for (const NormStep& step : steps) {
    switch (step.kind) {
      case NormStep::Kind::Bert:
        bert_normalize(step, text);
        break;
      case NormStep::Kind::Lowercase:
        lowercase(text);
        break;
      case NormStep::Kind::StripAccents:
        // Unlike the Bert step, this removes every Mark category (Mn, Mc, Me) and does not
        // decompose first, so a precomposed letter keeps its accent.
        erase_if_chars(text, [](char32_t c) {
          return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
        });
        break;
      case NormStep::Kind::Nfc:
        normal_form(Form::Nfc, text);
        break;
      case NormStep::Kind::Nfd:
        normal_form(Form::Nfd, text);
        break;
      case NormStep::Kind::Nfkc:
        normal_form(Form::Nfkc, text);
        break;
      case NormStep::Kind::Nfkd:
        normal_form(Form::Nfkd, text);
        break;
      case NormStep::Kind::Strip: {
        // A text of white space only becomes empty whichever side is stripped.
        size_t begin = 0, end = text.size();
        if (step.strip_left)
          while (begin < end && is_whitespace(text[begin])) ++begin;
        if (step.strip_right)
          while (end > begin && is_whitespace(text[end - 1])) --end;
        text = text.substr(begin, end - begin);
        break;
      }
    }
  }
}

namespace {

// A word character as the regular-expression class \w has it with Unicode on.
bool is_word_char(char32_t c) {
  // In ASCII, underscore, digits and letters; beyond, Alphabetic, marks, decimal digits, connector
  // punctuation or Join_Control.
  if (c < 0x80) return c == '_' || is_alphanumeric(c);
  auto cp = static_cast<UChar32>(c);
  auto mask = U_GET_GC_MASK(cp);
  return u_isUAlphabetic(cp) || (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

// White space separates words and is never emitted. Bert makes each punctuation character a word
// alone: "don't!" gives don, ', t and !. Whitespace splits runs of word and non-word characters:
// "a+=b" gives a, += and b. WhitespaceSplit keeps "a+=b" as one word.
void split_words(PreKind kind, std::u32string_view text, std::vector<std::u32string_view>& out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char32_t c = text[i];
    if (is_whitespace(c)) {
      ++i;
      continue;
    }
    size_t start = i;
    switch (kind) {
      case PreKind::Bert:
        if (is_punctuation(c)) {
          ++i;
        } else {
          while (i < n && !is_whitespace(text[i]) && !is_punctuation(text[i])) ++i;
        }
        break;
      case PreKind::WhitespaceSplit:
        while (i < n && !is_whitespace(text[i])) ++i;
        break;
      case PreKind::Whitespace: {
        bool word = is_word_char(c);
        while (i < n && !is_whitespace(text[i]) && is_word_char(text[i]) == word) ++i;
        break;
      }
    }
    out.push_back(text.substr(start, i - start));
  }
}

}  // namespace

// The words are views into text, which must outlive them. Without steps the whole text is one
// word, and an empty text gives none.
std::vector<std::u32string_view> pre_tokenize(const std::vector<PreKind>& steps,
                                              std::u32string_view text) {
  std::vector<std::u32string_view> words;
  if (steps.empty()) {
    if (!text.empty()) words.push_back(text);
    return words;
  }
  words.push_back(text);
  for (PreKind kind : steps) {
    std::vector<std::u32string_view> next;
    next.reserve(words.size() + text.size() / 4);
    for (const auto& w : words) split_words(kind, w, next);
    words = std::move(next);
  }
  return words;
}

// Greedy longest match first: from each start, the end shrinks until the piece, prefixed after the
// first, is in the vocabulary. With un, ##aff and ##able known, "unaffable" gives un, ##aff,
// ##able. If any position finds nothing, the word's pieces are withdrawn and one unknown id stands
// for the whole word; an empty word emits nothing. A missing unknown token fails only when it is
// needed.
void WordPiece::tokenize(std::u32string_view word, std::vector<std::uint32_t>& out) const {
  auto unknown = [&] {
    auto it = vocab.find(unk_token);
    if (it == vocab.end())
      throw TokenizerError("WordPiece error: Missing [UNK] token from the vocabulary");
    out.push_back(it->second);
  };
  if (word.size() > max_input_chars_per_word) return unknown();
  // Reused across words: tokenising allocates nothing per word once these have grown.
  thread_local std::string utf8;
  thread_local std::vector<size_t> bounds;
  thread_local std::string probe;
  utf8.clear();
  bounds.clear();
  append_utf8(word, utf8);
  // Byte offset of every character boundary, so that cuts never split a character.
  {
    size_t at = 0;
    for (char32_t c : word) {
      bounds.push_back(at);
      at += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    bounds.push_back(at);
  }
  // Where this word's ids begin, so a failed match can withdraw just them.
  const size_t first = out.size();
  size_t start = 0;  // index into bounds
  const size_t chars = word.size();
  while (start < chars) {
    size_t end = chars;
    std::optional<std::uint32_t> found;
    while (start < end) {
      std::string_view piece(utf8.data() + bounds[start], bounds[end] - bounds[start]);
      std::string_view key = piece;
      if (start > 0) {
        // Pieces after the first are looked up with the continuing-subword prefix, built in probe.
        probe.assign(prefix);
        probe.append(piece);
        key = probe;
      }
      if (auto it = vocab.find(key); it != vocab.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (!found) {
      out.resize(first);
      return unknown();
    }
    out.push_back(*found);
    // The match is never empty, since end stays above start, so each pass advances.
    start = end;
  }
}

namespace {

// For single_word, a word character is alphanumeric or underscore.
bool ends_with_word(std::u32string_view text, size_t at) {
  return at > 0 && (is_alphanumeric(text[at - 1]) || text[at - 1] == U'_');
}
bool starts_with_word(std::u32string_view text, size_t at) {
  return at < text.size() && (is_alphanumeric(text[at]) || text[at] == U'_');
}

}  // namespace

// Splits text into runs and added-token ids, using only tokens whose normalized flag equals
// normalized. At each position the longest matching content wins, and of equal lengths the
// earliest listed; single_word rejects a match touching a word character on either side. lstrip
// and rstrip let the token absorb adjacent white space, on the left only back to the end of the
// previous match. Text runs are copies, so callers may normalise them in place.
std::vector<Segment> split_added(const std::vector<AddedToken>& tokens, bool normalized,
                                 std::u32string_view text) {
  std::vector<Segment> out;
  size_t piece_start = 0;
  size_t i = 0;
  // Most text holds no added token: only positions that start one are looked at closely.
  std::u32string firsts;
  for (const AddedToken& t : tokens)
    if (t.normalized == normalized && !t.content.empty()) firsts.push_back(t.content[0]);
  if (firsts.empty()) {
    // No tokens of this set: the whole text is one run, and empty text gives no segments.
    if (!text.empty()) out.push_back({std::u32string(text), {}});
    return out;
  }
  while (i < text.size()) {
    // Positions whose character starts no token are skipped without comparing every token.
    if (firsts.find(text[i]) == std::u32string::npos) {
      ++i;
      continue;
    }
    const AddedToken* best = nullptr;
    for (const AddedToken& t : tokens) {
      if (t.normalized != normalized || t.content.empty()) continue;
      if (text.compare(i, t.content.size(), t.content) != 0) continue;
      if (best != nullptr && best->content.size() >= t.content.size()) continue;
      size_t stop = i + t.content.size();
      if (t.single_word && (ends_with_word(text, i) || starts_with_word(text, stop))) continue;
      best = &t;
    }
    if (best == nullptr) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t stop = i + best->content.size();
    if (best->lstrip)
      while (start > piece_start && is_whitespace(text[start - 1])) --start;
    if (best->rstrip)
      while (stop < text.size() && is_whitespace(text[stop])) ++stop;
    if (start > piece_start)
      out.push_back({std::u32string(text.substr(piece_start, start - piece_start)), {}});
    out.push_back({{}, best->id});
    piece_start = stop;
    i = stop;
  }
  if (piece_start < text.size()) out.push_back({std::u32string(text.substr(piece_start)), {}});
  return out;
}

}  // namespace orvu::search::tok
