// The reader of a model's `tokenizer.json`: added tokens, normaliser, pre-tokeniser, WordPiece
// model, post-processor, truncation and padding, each exactly as the file declares them.
// Components the file may name and this reader knows:
//   normalizer     BertNormalizer, Lowercase, StripAccents, NFC, NFD, NFKC, NFKD, Strip, Sequence
//   pre_tokenizer  BertPreTokenizer, Whitespace, WhitespaceSplit, Sequence
//   model          WordPiece
//   post_processor TemplateProcessing, BertProcessing
// Any other component fails the load with a reason naming it, rather than tokenising
// differently from the model's training.
//
// Thread safety: a loaded Tokenizer is immutable; encode() may run on any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvu::search {

// The reason a tokenizer file cannot be loaded or a text cannot be encoded.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One text, special tokens added, truncated and padded: three lists of equal length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

class Tokenizer {
 public:
  static std::unique_ptr<Tokenizer> from_file(const std::filesystem::path& path);
  static std::unique_ptr<Tokenizer> from_json(std::string_view json_text);
  ~Tokenizer();

  // Encodes one text as a single sequence with the file's special tokens. Text that is not
  // valid UTF-8 is refused.
  Encoding encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvu::search
