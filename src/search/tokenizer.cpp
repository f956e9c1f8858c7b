// Loading a tokenizer definition and the encode pipeline: added tokens on the raw text, the
// normaliser, added tokens on the normalised text, pre-tokeniser, WordPiece, then truncation,
// the post-processor's template and padding, in the order the reference tokenizers use.
#include "search/tokenizer.hpp"

#include <fcntl.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json_strict.hpp"
#include "search/internal/tokenizer_parts.hpp"

namespace orvu::search {

using nlohmann::json;
using namespace tok;

namespace {

// One element of the single-sequence template: either a list of special ids emitted as they are,
// or, when is_sequence is set, the slot that receives the encoded text; type_id is written into
// type_ids once for every id the piece emits.
struct TemplatePiece {
  std::vector<std::uint32_t> special_ids;  // empty for the sequence itself
  bool is_sequence = false;
  std::uint32_t type_id = 0;
};

// For truncation, the end ids are dropped from; for padding, the end pad ids are added to.
enum class Direction { Right, Left };

// max_length counts the whole encoding, special ids included; encode subtracts special_count from
// it. OnlySecond cannot apply to a single text, so only_second makes encode refuse, while
// OnlyFirst and LongestFirst both plainly cut the one sequence.
struct Truncation {
  size_t max_length = 0;
  Direction direction = Direction::Right;
  bool only_second = false;
};

// Without fixed, the target is the encoding's own length, which only rounding up to multiple can
// grow. pad_id and pad_type_id fill ids and type_ids, and the attention mask gets 0.
struct Padding {
  std::optional<size_t> fixed;  // none: the longest of the batch, here the text itself
  Direction direction = Direction::Right;
  size_t multiple = 0;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

// Every load-time problem becomes a TokenizerError; being noreturn lets callers such as
// read_direction end without a return.
[[noreturn]] void bad(const std::string& what) {
  throw TokenizerError(what);
}

// A required field: its absence fails the load naming the key. The reference points into obj.
const json& member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) bad(std::string("missing field `") + key + "`");
  return *it;
}

// An optional field: absent and JSON null both yield fallback. A present value of the wrong JSON
// type fails the load naming the key, instead of surfacing the library's own message.
template <class T>
T get_or(const json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    bad(std::string("invalid value of `") + key + "`");
  }
}

// Every component must be an object with a string `type`; what names the component in the error.
std::string type_of(const json& component, const char* what) {
  if (!component.is_object()) bad(std::string(what) + " is not an object");
  auto it = component.find("type");
  if (it == component.end() || !it->is_string()) bad(std::string(what) + " has no `type`");
  return it->get<std::string>();
}

// Appends steps in the order they will run. A Sequence is flattened recursively, so nested
// sequences become one flat list; null means no normaliser and leaves out as it is.
void read_normalizer(const json& n, std::vector<NormStep>& out) {
  if (n.is_null()) return;
  std::string type = type_of(n, "normalizer");
  NormStep step;
  using K = NormStep::Kind;
  if (type == "Sequence") {
    for (const json& sub : member(n, "normalizers")) read_normalizer(sub, out);
    return;
  } else if (type == "BertNormalizer") {
    step.kind = K::Bert;
    step.clean_text = get_or(n, "clean_text", true);
    step.chinese_chars = get_or(n, "handle_chinese_chars", true);
    step.lowercase = get_or(n, "lowercase", true);
    // When strip_accents is absent or null, accents are stripped exactly when text is lowercased.
    step.strip_accents = get_or(n, "strip_accents", step.lowercase);
  } else if (type == "Lowercase") {
    step.kind = K::Lowercase;
  } else if (type == "StripAccents") {
    step.kind = K::StripAccents;
  } else if (type == "NFC") {
    step.kind = K::Nfc;
  } else if (type == "NFD") {
    step.kind = K::Nfd;
  } else if (type == "NFKC") {
    step.kind = K::Nfkc;
  } else if (type == "NFKD") {
    step.kind = K::Nfkd;
  } else if (type == "Strip") {
    step.kind = K::Strip;
    step.strip_left = get_or(n, "strip_left", true);
    step.strip_right = get_or(n, "strip_right", true);
  } else {
    bad("unsupported normalizer `" + type + "`");
  }
  out.push_back(step);
}

// Flattened like the normaliser; at encode time each kind re-splits every word the previous kind
// produced.
void read_pre_tokenizer(const json& p, std::vector<PreKind>& out) {
  if (p.is_null()) return;
  std::string type = type_of(p, "pre_tokenizer");
  if (type == "Sequence") {
    for (const json& sub : member(p, "pretokenizers")) read_pre_tokenizer(sub, out);
  } else if (type == "BertPreTokenizer") {
    out.push_back(PreKind::Bert);
  } else if (type == "Whitespace") {
    out.push_back(PreKind::Whitespace);
  } else if (type == "WhitespaceSplit") {
    out.push_back(PreKind::WhitespaceSplit);
  } else {
    bad("unsupported pre_tokenizer `" + type + "`");
  }
}

// Only WordPiece is accepted. Every vocabulary id is checked to be an unsigned integer no greater
// than UINT32_MAX before narrowing, so a negative or fractional id, or 4294967296, fails the load.
WordPiece read_model(const json& m) {
  std::string type = type_of(m, "model");
  if (type != "WordPiece") bad("unsupported model `" + type + "`");
  WordPiece wp;
  wp.unk_token = get_or<std::string>(m, "unk_token", "[UNK]");
  wp.prefix = get_or<std::string>(m, "continuing_subword_prefix", "##");
  // Counted in characters, since tokenize compares it with the code-point length of a word.
  wp.max_input_chars_per_word = get_or<size_t>(m, "max_input_chars_per_word", 100);
  const json& vocab = member(m, "vocab");
  if (!vocab.is_object()) bad("`vocab` is not an object");
  wp.vocab.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      bad("vocabulary id of `" + it.key() + "` is not a 32-bit unsigned integer");
    wp.vocab.emplace(it.key(), it->get<std::uint32_t>());
  }
  return wp;
}

// Applies the same 32-bit range check to each id of a special token.
std::vector<std::uint32_t> id_list(const json& ids) {
  std::vector<std::uint32_t> out;
  for (const json& v : ids) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
      bad("a special token id is not a 32-bit unsigned integer");
    out.push_back(v.get<std::uint32_t>());
  }
  return out;
}

// Builds the template encode walks. Without a post-processor, the template is only the sequence
// with type 0, so encode emits the bare ids.
std::vector<TemplatePiece> read_post_processor(const json& p) {
  std::vector<TemplatePiece> out;
  if (p.is_null()) {
    out.push_back({{}, true, 0});
    return out;
  }
  std::string type = type_of(p, "post_processor");
  if (type == "BertProcessing") {
    const json& cls = member(p, "cls");
    const json& sep = member(p, "sep");
    if (!cls.is_array() || cls.size() != 2 || !sep.is_array() || sep.size() != 2)
      bad("`cls` and `sep` must be [token, id] pairs");
    // Only element 1, the id, of each [token, id] pair is used; it is wrapped in a one-element
    // array so that id_list applies its range check. The template is then CLS, the sequence, SEP,
    // all of type 0.
    out.push_back({id_list(json::array({cls[1]})), false, 0});
    out.push_back({{}, true, 0});
    out.push_back({id_list(json::array({sep[1]})), false, 0});
    return out;
  }
  // Only the `single` template is read. Each piece is an object with a Sequence or a SpecialToken
  // key, and a special token contributes its whole `ids` list from `special_tokens`, which may
  // hold several ids.
  if (type != "TemplateProcessing") bad("unsupported post_processor `" + type + "`");
  const json& single = member(p, "single");
  const json& specials = member(p, "special_tokens");
  if (!single.is_array()) bad("`single` is not a list of pieces");
  for (const json& piece : single) {
    if (auto it = piece.find("Sequence"); it != piece.end()) {
      // A single-sequence template can only name the one sequence it is given.
      if (get_or<std::string>(*it, "id", "A") != "A") bad("`single` names a second sequence");
      out.push_back({{}, true, get_or<std::uint32_t>(*it, "type_id", 0)});
    } else if (auto st = piece.find("SpecialToken"); st != piece.end()) {
      std::string name = get_or<std::string>(*st, "id", "");
      auto def = specials.find(name);
      if (def == specials.end()) bad("special token `" + name + "` is not defined");
      out.push_back(
          {id_list(member(*def, "ids")), false, get_or<std::uint32_t>(*st, "type_id", 0)});
    } else {
      bad("unknown piece in `single`");
    }
  }
  return out;
}

// Absent or null means Right; any string but Right or Left fails the load.
Direction read_direction(const json& obj) {
  std::string d = get_or<std::string>(obj, "direction", "Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  bad("unknown direction `" + d + "`");
}

// Null means no truncation; max_length defaults to 512.
std::optional<Truncation> read_truncation(const json& t) {
  if (t.is_null()) return std::nullopt;
  Truncation out;
  out.max_length = get_or<size_t>(t, "max_length", 512);
  out.direction = read_direction(t);
  std::string strategy = get_or<std::string>(t, "strategy", "LongestFirst");
  if (strategy == "OnlySecond")
    out.only_second = true;
  else if (strategy != "LongestFirst" && strategy != "OnlyFirst")
    bad("unknown truncation strategy `" + strategy + "`");
  return out;
}

// The strategy is the string BatchLongest or an object {"Fixed": n}. Since encode pads one text at
// a time, BatchLongest leaves fixed empty, so the target is the text's own length; a null Fixed
// gives 0, which pads only through rounding.
std::optional<Padding> read_padding(const json& p) {
  if (p.is_null()) return std::nullopt;
  Padding out;
  const json& strategy = member(p, "strategy");
  if (strategy.is_object() && strategy.contains("Fixed"))
    out.fixed = get_or<size_t>(strategy, "Fixed", 0);
  else if (strategy != "BatchLongest")
    bad("unknown padding strategy");
  out.direction = read_direction(p);
  out.multiple = get_or<size_t>(p, "pad_to_multiple_of", 0);
  out.pad_id = get_or<std::uint32_t>(p, "pad_id", 0);
  out.pad_type_id = get_or<std::uint32_t>(p, "pad_type_id", 0);
  return out;
}

}  // namespace

// The loaded parts. special_count is the number of special ids the template adds to every
// encoding, reserved out of max_length.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  std::vector<NormStep> normalizer;
  std::vector<PreKind> pre_tokenizer;
  WordPiece model;
  std::vector<TemplatePiece> single;
  size_t special_count = 0;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // The sequence's ids before truncation; stops early once a right truncation has enough.
  std::vector<std::uint32_t> sequence_ids(std::u32string_view text, size_t enough) const {
    std::vector<std::uint32_t> ids;
    // Non-normalised added tokens are matched on the raw text first, and their ids go out
    // untouched by the normaliser. Only the runs between them are normalised, searched for
    // normalised added tokens, then pre-tokenised and split by WordPiece. The limit is checked
    // only between units, so the result can exceed enough: with enough 3 and a first word of 5
    // pieces, 5 ids come back and encode cuts them to 3.
    for (Segment& raw : split_added(added, false, text)) {
      if (ids.size() >= enough) break;
      if (raw.token) {
        ids.push_back(*raw.token);
        continue;
      }
      // normalize rewrites raw.text in place, which is why the loop binds a non-const Segment.
      normalize(normalizer, raw.text);
      for (Segment& seg : split_added(added, true, raw.text)) {
        if (ids.size() >= enough) break;
        if (seg.token) {
          ids.push_back(*seg.token);
          continue;
        }
        // The words are views into seg.text, which stays alive for the whole loop.
        for (const auto& word : pre_tokenize(pre_tokenizer, seg.text)) {
          if (ids.size() >= enough) break;
          model.tokenize(word, ids);
        }
      }
    }
    return ids;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting when the path names a FIFO, and O_CLOEXEC keeps
  // the descriptor out of child processes.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw TokenizerError("cannot open " + path.string());
  std::string text;
  try {
    text = core::read_all(fd.get());
  } catch (const AppError&) {
    throw TokenizerError("cannot read " + path.string());
  }
  return from_json(text);
}

std::unique_ptr<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  json doc;
  try {
    // The callback sees the depth of every parse event and aborts past the nesting limit; its
    // TokenizerError is not a json::exception, so it passes the catch below unchanged.
    doc = json::parse(json_text, [](int depth, json::parse_event_t, json&) {
      if (static_cast<std::size_t>(depth) > orvu::json::MAX_NESTING)
        throw TokenizerError("nested deeper than 128 levels");
      return true;
    });
  } catch (const json::exception& e) {
    throw TokenizerError(e.what());
  }
  if (!doc.is_object()) bad("the definition is not a JSON object");
  auto impl = std::make_unique<Impl>();
  // A missing component reads as JSON null, which each reader takes as not configured; only
  // `model` is required.
  read_normalizer(doc.value("normalizer", json()), impl->normalizer);
  read_pre_tokenizer(doc.value("pre_tokenizer", json()), impl->pre_tokenizer);
  impl->model = read_model(member(doc, "model"));
  impl->single = read_post_processor(doc.value("post_processor", json()));
  // Computed once here, so encode does not sum the template on every call.
  for (const auto& piece : impl->single) impl->special_count += piece.special_ids.size();
  impl->truncation = read_truncation(doc.value("truncation", json()));
  impl->padding = read_padding(doc.value("padding", json()));
  // The normaliser must already be loaded, because normalised added tokens are normalised with it.
  // Absent added_tokens means none; normalized defaults to the opposite of special, so special
  // tokens are matched on raw text and the others on normalised text.
  for (const json& t : doc.value("added_tokens", json::array())) {
    AddedToken a;
    a.id = get_or<std::uint32_t>(t, "id", 0);
    // Contents are kept as code points, as split_added compares code points.
    auto content = decode_utf8(get_or<std::string>(t, "content", ""));
    if (!content) bad("an added token is not valid UTF-8");
    a.content = std::move(*content);
    a.single_word = get_or(t, "single_word", false);
    a.lstrip = get_or(t, "lstrip", false);
    a.rstrip = get_or(t, "rstrip", false);
    a.normalized = get_or(t, "normalized", !get_or(t, "special", false));
    // Normalised tokens are looked for in normalised text, so in their normalised form.
    if (a.normalized) normalize(impl->normalizer, a.content);
    impl->added.push_back(std::move(a));
  }
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

// With max_length 8 and the template CLS, sequence, SEP, special_count is 2 and keep is 6. Right
// truncation asks sequence_ids for about 6 ids, cuts the result to 6 and gives 8 ids in all; left
// truncation computes every id and keeps the last 6.
Encoding Tokenizer::encode(std::string_view text) const {
  const Impl& t = *impl_;
  auto decoded = decode_utf8(text);
  if (!decoded) throw TokenizerError("the text is not valid UTF-8");

  std::optional<size_t> keep;
  if (t.truncation) {
    // These messages follow the reference tokenizers' wording.
    if (t.truncation->only_second)
      throw TokenizerError("Truncation error: Second sequence not provided");
    if (t.truncation->max_length < t.special_count)
      throw TokenizerError(
          "Truncation error: Specified max length is too low to respect the various constraints");
    keep = t.truncation->max_length - t.special_count;
  }
  // Without truncation keep is empty, so the limit passed on is the largest size_t and nothing is
  // cut.
  const bool from_right = !t.truncation || t.truncation->direction == Direction::Right;
  std::vector<std::uint32_t> seq =
      t.sequence_ids(*decoded, keep && from_right ? *keep : std::numeric_limits<size_t>::max());
  // Only the sequence is truncated; the template's special ids are always kept whole.
  if (keep && seq.size() > *keep) {
    if (from_right)
      seq.resize(*keep);
    else
      seq.erase(seq.begin(), seq.end() - static_cast<std::ptrdiff_t>(*keep));
  }

  Encoding e;
  // Each piece contributes its ids and the same number of its type_id.
  for (const TemplatePiece& piece : t.single) {
    const auto& ids = piece.is_sequence ? seq : piece.special_ids;
    e.ids.insert(e.ids.end(), ids.begin(), ids.end());
    e.type_ids.insert(e.type_ids.end(), ids.size(), piece.type_id);
  }
  // Every real id is attended; only padding added below gets 0.
  e.attention_mask.assign(e.ids.size(), 1);

  if (t.padding) {
    // With 10 ids, no fixed length and a multiple of 8, the target is 16 and 6 pads are added;
    // with Fixed 12 and a multiple of 8 it is also 16. A target below the current length removes
    // nothing, so padding never truncates.
    size_t target = t.padding->fixed.value_or(e.ids.size());
    if (t.padding->multiple > 0 && target % t.padding->multiple != 0)
      target += t.padding->multiple - target % t.padding->multiple;
    if (target > e.ids.size()) {
      size_t extra = target - e.ids.size();
      // Left padding puts the pads before the first template piece, in all three lists alike so
      // they stay of equal length.
      auto at = [&](std::vector<std::uint32_t>& v) {
        return t.padding->direction == Direction::Right ? v.end() : v.begin();
      };
      e.ids.insert(at(e.ids), extra, t.padding->pad_id);
      e.type_ids.insert(at(e.type_ids), extra, t.padding->pad_type_id);
      e.attention_mask.insert(at(e.attention_mask), extra, 0);
    }
  }
  return e;
}

}  // namespace orvu::search
