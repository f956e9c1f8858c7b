// The tokenizer against golden rows of an independent implementation, then the file's own
// truncation and padding, and files it must refuse.
#include <gtest/gtest.h>

#include <string_view>

#include "search/tokenizer.hpp"
#include "support/temp_dir.hpp"

namespace orvu::search {
namespace {

using namespace std::string_view_literals;
namespace fs = std::filesystem;

// ORVU_TEST_DATA is a macro holding the test data root. Both tokenizer definitions used here live
// under its search folder.
const fs::path DATA = fs::path(ORVU_TEST_DATA) / "search";

struct Golden {
  const char* name;
  std::string_view text;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
};

// Each included row lists the full expected ids. Its last id is the closing token that the
// truncation test below keeps.
const std::vector<Golden> GOLDEN = {
#include "tokenizer_golden.inc"
};

TEST(Tokenizer, MatchesTheIndependentImplementation) {
  auto tok = Tokenizer::from_file(DATA / "tokenizers" / "bert.json");
  for (const Golden& g : GOLDEN) {
    SCOPED_TRACE(g.name);
    Encoding e = tok->encode(g.text);
    EXPECT_EQ(e.ids, g.ids);
    EXPECT_EQ(e.type_ids, g.type_ids);
    // bert.json declares neither truncation nor padding, so every position is real and the mask is
    // all ones, as long as the ids.
    EXPECT_EQ(e.attention_mask, std::vector<std::uint32_t>(g.ids.size(), 1));
  }
}

// The model's file truncates to 16 and pads to 16: the golden ids with their end cut off
// (the closing [SEP] kept) or padded with id 0 and mask 0.
TEST(Tokenizer, TruncatesAndPadsAsTheFileDeclares) {
  auto tok = Tokenizer::from_file(DATA / "model" / "tokenizer.json");
  for (const Golden& g : GOLDEN) {
    SCOPED_TRACE(g.name);
    std::vector<std::uint32_t> want = g.ids;
    std::vector<std::uint32_t> mask(want.size(), 1);
    // Longer than 16: keep the first 15 ids and then the last one. For example, 20 ids become
    // ids[0..14] followed by ids[19].
    if (want.size() > 16) {
      want.resize(15);
      want.push_back(g.ids.back());
      mask.assign(16, 1);
    }
    // Shorter than 16: pad with id 0 and mask 0. For example, 10 ids get six zeros appended.
    while (want.size() < 16) {
      want.push_back(0);
      mask.push_back(0);
    }
    Encoding e = tok->encode(g.text);
    EXPECT_EQ(e.ids, want);
    EXPECT_EQ(e.attention_mask, mask);
    // Type ids are 0 at every position, padding included.
    EXPECT_EQ(e.type_ids, std::vector<std::uint32_t>(16, 0));
  }
}

TEST(Tokenizer, AMegabyteTextKeepsOnlyItsFirstTokens) {
  auto tok = Tokenizer::from_file(DATA / "model" / "tokenizer.json");
  // Starts with "seal leak " and appends "pump trip " until the text reaches 1u << 20 bytes, one
  // mebibyte.
  std::string text = "seal leak ";
  while (text.size() < (1u << 20)) text += "pump trip ";
  Encoding e = tok->encode(text);
  ASSERT_EQ(e.ids.size(), 16u);
  auto plain = Tokenizer::from_file(DATA / "tokenizers" / "bert.json");
  // The plain tokenizer never truncates. This head is sized so that it also yields exactly 16 ids,
  // so equality shows that the long text kept its first tokens and the closing one.
  Encoding head =
      plain->encode("seal leak pump trip pump trip pump trip pump trip pump trip pump trip");
  ASSERT_EQ(head.ids.size(), 16u);
  EXPECT_EQ(e.ids, head.ids);
}

TEST(Tokenizer, LeftTruncationAndPaddingKeepTheEnd) {
  std::string def = test::read_file(DATA / "tokenizers" / "bert.json");
  auto j_at = def.find("\"truncation\": null");
  ASSERT_NE(j_at, std::string::npos);
  // Replaces the null truncation with a cut from the left to 4 tokens, in place in the JSON text.
  def.replace(
      j_at, std::string_view("\"truncation\": null").size(),
      R"("truncation": {"direction": "Left", "max_length": 4, "strategy": "OnlyFirst", "stride": 0})");
  auto p_at = def.find("\"padding\": null");
  // Pads on the left to a multiple of 8, with pad type 1. The 4-token result therefore grows to 8,
  // with four pads in front.
  def.replace(
      p_at, std::string_view("\"padding\": null").size(),
      R"("padding": {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8, "pad_id": 0, "pad_type_id": 1, "pad_token": "[PAD]"})");
  auto tok = Tokenizer::from_json(def);
  auto plain = Tokenizer::from_file(DATA / "tokenizers" / "bert.json");
  // The untruncated encoding supplies the expected ids: its first, its last, and the two word ids
  // just before the last.
  Encoding full = plain->encode("dry pump trip seal leak");
  Encoding e = tok->encode("dry pump trip seal leak");
  // [PAD] x4 (type 1, mask 0), [CLS], the last two words, [SEP].
  std::vector<std::uint32_t> ids = {0,
                                    0,
                                    0,
                                    0,
                                    full.ids.front(),
                                    full.ids[full.ids.size() - 3],
                                    full.ids[full.ids.size() - 2],
                                    full.ids.back()};
  EXPECT_EQ(e.ids, ids);
  EXPECT_EQ(e.type_ids, (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(e.attention_mask, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  auto tok = Tokenizer::from_file(DATA / "tokenizers" / "bert.json");
  // Each string holds bytes that are not valid UTF-8, one of them surrounded by plain ASCII words.
  // encode must throw TokenizerError for each.
  for (std::string_view bad : {"pump \xff seal"sv, "\xc3"sv, "\xed\xa0\x80"sv}) {
    EXPECT_THROW(tok->encode(bad), TokenizerError);
  }
}

TEST(Tokenizer, RefusesDefinitionsItCannotFollow) {
  const std::string base = test::read_file(DATA / "tokenizers" / "bert.json");
  struct Case {
    const char* name;
    std::string_view from;
    std::string_view to;
    std::string_view reason;
  };
  // Each case edits one spot of the valid definition. from must occur verbatim, whitespace
  // included, so these strings depend on the exact layout of bert.json.
  const Case cases[] = {
      {"bpe model", "\"model\": {\n  \"type\": \"WordPiece\"", "\"model\": {\"type\": \"BPE\"",
       "unsupported model `BPE`"},
      {"regex split", R"("type": "BertPreTokenizer")", R"("type": "Split")",
       "unsupported pre_tokenizer `Split`"},
      {"precompiled", R"("type": "BertNormalizer")", R"("type": "Precompiled")",
       "unsupported normalizer `Precompiled`"},
      {"no model", R"("model": {)", R"("modelx": {)", "missing field `model`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string def = base;
    auto at = def.find(c.from);
    ASSERT_NE(at, std::string::npos);
    def.replace(at, c.from.size(), c.to);
    try {
      Tokenizer::from_json(def);
      // Reached only if loading did not throw, which fails the case.
      ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // Truncated JSON, arrays nested 200 deep and a missing file must each throw TokenizerError in
  // particular; EXPECT_THROW fails on any other exception type.
  EXPECT_THROW(Tokenizer::from_json("{\"model\": "), TokenizerError);
  EXPECT_THROW(Tokenizer::from_json(std::string(200, '[') + std::string(200, ']')), TokenizerError);
  EXPECT_THROW(Tokenizer::from_file(DATA / "absent.json"), TokenizerError);
}

TEST(Tokenizer, MissingUnknownTokenFailsOnlyWhenNeeded) {
  std::string def = test::read_file(DATA / "tokenizers" / "bert.json");
  auto at = def.find(R"("unk_token": "[UNK]")");
  // Renames the unknown token to a name the vocabulary lacks. Loading still succeeds.
  def.replace(at, std::string_view(R"("unk_token": "[UNK]")").size(), R"("unk_token": "[NOPE]")");
  auto tok = Tokenizer::from_json(def);
  EXPECT_NO_THROW(tok->encode("pump seal"));
  // Only text that needs the unknown token throws. "pump seal" encodes from known pieces, while
  // the added character has no vocabulary entry.
  EXPECT_THROW(tok->encode("pump €"), TokenizerError);
}

}  // namespace
}  // namespace orvu::search
