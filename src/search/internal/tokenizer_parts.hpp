// The stages of the tokenizer as data, and the text functions behind them. Text between the
// stages is UTF-32 so that every rule can look at whole code points; the vocabulary is UTF-8.
//
// Thread safety: the stage records are read-only after loading; the functions are stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvu::search::tok {

// UTF-8 to code points; nullopt when the bytes are not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
void append_utf8(std::u32string_view text, std::string& out);

// The character classes the stages use, with Unicode's meaning (not ASCII's).
bool is_whitespace(char32_t c);   // White_Space
bool is_punctuation(char32_t c);  // general category P*, or ASCII punctuation
bool is_alphanumeric(char32_t c);

struct NormStep {
  enum class Kind { Bert, Lowercase, StripAccents, Nfc, Nfd, Nfkc, Nfkd, Strip };
  Kind kind = Kind::Bert;
  // Bert
  bool clean_text = true;
  bool chinese_chars = true;
  bool strip_accents = true;  // the file's null already resolved to `lowercase`
  bool lowercase = true;
  // Strip
  bool strip_left = true;
  bool strip_right = true;
};
void normalize(const std::vector<NormStep>& steps, std::u32string& text);

enum class PreKind { Bert, Whitespace, WhitespaceSplit };
// The words of one piece of normalised text, after every pre-tokeniser in turn, as views into
// that text.
std::vector<std::u32string_view> pre_tokenize(const std::vector<PreKind>& steps,
                                              std::u32string_view text);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

struct WordPiece {
  Vocabulary vocab;
  std::string unk_token = "[UNK]";
  std::string prefix = "##";
  size_t max_input_chars_per_word = 100;
  // Appends the ids of one word; greedy longest match first, the whole word unknown when any
  // part of it has no match.
  void tokenize(std::u32string_view word, std::vector<std::uint32_t>& out) const;
};

struct AddedToken {
  std::uint32_t id = 0;
  std::u32string content;  // normalised already when `normalized`
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// A stretch of text between added tokens, or one added token.
struct Segment {
  std::u32string text;
  std::optional<std::uint32_t> token;
};
// Splits at the added tokens of the given kind (normalised or not), leftmost-longest.
std::vector<Segment> split_added(const std::vector<AddedToken>& tokens, bool normalized,
                                 std::u32string_view text);

}  // namespace orvu::search::tok
