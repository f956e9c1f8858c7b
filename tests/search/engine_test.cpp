// The embedding engine on the tiny ONNX model: where it looks for the model, how loads fail
// and are retried, the pooled values, and the models it must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/error.hpp"
#include "core/log.hpp"
#include "search/embedding.hpp"
#include "search/internal/engine.hpp"
#include "search/tokenizer.hpp"
#include "support/temp_dir.hpp"

namespace orvu::search {
namespace {

namespace fs = std::filesystem;
const fs::path DATA = fs::path(ORVU_TEST_DATA) / "search";

// The tiny model's values (see tests/data/search/make_fixtures.py).
float word_value(std::uint32_t id, size_t h) {
  // Each token id gives a fixed value per dimension in [-0.5, 0.5); for id 0 at dimension 0 it is
  // 0/97 - 0.5 = -0.5.
  return static_cast<float>(((id * 31 + h * 7) % 97) / 97.0 - 0.5);
}
Vector expected_vector(const Encoding& e) {
  std::vector<float> rows(e.ids.size() * EMBEDDING_DIM);
  for (size_t t = 0; t < e.ids.size(); ++t)
    for (size_t h = 0; h < EMBEDDING_DIM; ++h)
      rows[t * EMBEDDING_DIM + h] = word_value(e.ids[t], h) +
                                    0.25f * static_cast<float>(e.type_ids[t]) +
                                    (e.attention_mask[t] == 0 ? 3.0f : 0.0f);
  Vector v(EMBEDDING_DIM);
  engine::mean_pool(rows.data(), e.attention_mask.data(), e.ids.size(), v.data());
  return v;
}

// Each test starts with empty cells, in a folder of its own, and watches the engine's log.
class EngineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh engine and no test embedder. The working directory moves into the temp
  // folder because the candidate list includes folders relative to it, and only messages of the ai
  // log target are kept.
  void SetUp() override {
    engine::forget_loaded_for_tests();
    set_embedder_for_tests(nullptr);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    log::set_capture([this](log::Level, std::string_view target, std::string_view message) {
      if (target == "orvu_desktop_lib::ai") logs_.emplace_back(message);
    });
  }
  // Undoes SetUp: first the log capture whose lambda holds this fixture, then the working
  // directory, then any model loaded during the test.
  void TearDown() override {
    log::set_capture(nullptr);
    fs::current_path(old_cwd_);
    engine::forget_loaded_for_tests();
  }
  // Only AppError is turned into its display text; a call that succeeds returns "no error", and
  // any other exception propagates.
  std::string error_of(const std::vector<std::string>& texts) {
    try {
      embed_texts(texts);
    } catch (const AppError& e) {
      return e.display();
    }
    return "no error";
  }
  size_t count_logs(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : logs_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  test::TempDir dir_;
  fs::path old_cwd_;
  std::vector<std::string> logs_;
};

// A failed load is not remembered. Both calls retry, both log the missing folder and the load
// attempt, and both name models/model.onnx under the working directory as the path tried.
TEST_F(EngineTest, WithoutAnyModelFolderEveryCallWarnsAndFails) {
  test::ScopedEnv env("ORVU_MODEL_DIR", (dir_.path() / "nothing-here").string());
  const std::string model = (dir_.path() / "models" / "model.onnx").string();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of({}), "AI error: Could not load the embedding model at " + model +
                                ": File at `" + model + "` does not exist");
  }
  EXPECT_EQ(count_logs("Could not find models/ directory"), 2u);
  EXPECT_EQ(count_logs("Loading ONNX embedding model from"), 2u);
}

TEST_F(EngineTest, CandidateFoldersInOrderAndTheFirstWithAModelWins) {
  const fs::path env_dir = dir_.path() / "from-env";
  test::ScopedEnv env("ORVU_MODEL_DIR", env_dir.string());
  // There are five candidates: the variable's folder, then ./models and ./packaging/models under
  // the working directory, then a fourth folder checked only by its name, and a fifth not checked
  // here.
  auto c = engine::models_dir_candidates();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], env_dir);
  EXPECT_EQ(c[1], dir_.path() / "models");
  EXPECT_EQ(c[2], dir_.path() / "packaging" / "models");
  EXPECT_EQ(c[3].filename(), "models");
  // The variable's folder lacks model.onnx: passed over for ./models.
  fs::create_directories(env_dir);
  fs::copy_file(DATA / "model" / "tokenizer.json", env_dir / "tokenizer.json");
  fs::create_directories(dir_.path() / "models");
  fs::copy_file(DATA / "model" / "model.onnx", dir_.path() / "models" / "model.onnx");
  // find_models_dir picks the first candidate, in list order, that holds a model.onnx entry.
  EXPECT_EQ(engine::find_models_dir(), dir_.path() / "models");
  // Any entry named model.onnx decides, and tokenizer.json plays no part.
  fs::create_directories(env_dir / "model.onnx");
  // The variable's folder wins again because it comes first in the list.
  EXPECT_EQ(engine::find_models_dir(), env_dir);
}

// The model loads once and stays loaded while the tokenizer fails, so each call retries only the
// tokenizer. After two failures and one success the logs show one model load and three tokenizer
// loads, and the following empty call loads nothing.
TEST_F(EngineTest, AMissingTokenizerIsRetriedWithoutLoadingTheModelAgain) {
  const fs::path dir = dir_.path() / "m";
  fs::create_directories(dir);
  fs::copy_file(DATA / "model" / "model.onnx", dir / "model.onnx");
  test::ScopedEnv env("ORVU_MODEL_DIR", dir.string());
  const std::string tok = (dir / "tokenizer.json").string();
  for (int i = 0; i < 2; ++i) {
    std::string e = error_of({"seal"});
    // Only the prefix is compared; the tokenizer's own failure text follows it.
    EXPECT_EQ(e.rfind("AI error: Could not load the tokenizer at " + tok + ": ", 0), 0u) << e;
  }
  EXPECT_EQ(count_logs("Loading ONNX embedding model from"), 1u);
  EXPECT_EQ(count_logs("Loading tokenizer from"), 2u);
  fs::copy_file(DATA / "model" / "tokenizer.json", dir / "tokenizer.json");
  EXPECT_EQ(embed_texts({"seal"}).size(), 1u);
  EXPECT_TRUE(embed_texts({}).empty());
  EXPECT_EQ(count_logs("Loading ONNX embedding model from"), 1u);
  EXPECT_EQ(count_logs("Loading tokenizer from"), 3u);
}

TEST_F(EngineTest, VectorsAreTheMaskedMeanOfTheModelOutputAtUnitLength) {
  test::ScopedEnv env("ORVU_MODEL_DIR", (DATA / "model").string());
  // A separately loaded tokenizer supplies the encodings from which the expected vectors are
  // rebuilt.
  auto tok = Tokenizer::from_file(DATA / "model" / "tokenizer.json");
  // The texts are plain words, accented and CJK text, and an empty string.
  const std::vector<std::string> texts = {"dry pump trip", "Café résumé 真空泵", ""};
  auto vectors = embed_texts(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    Vector want = expected_vector(tok->encode(texts[i]));
    ASSERT_EQ(vectors[i].size(), EMBEDDING_DIM);
    // The pooled vector is scaled to unit length, so its squared norm, summed in double, must be 1
    // within 1e-5.
    double norm = 0;
    for (size_t h = 0; h < EMBEDDING_DIM; ++h) {
      EXPECT_NEAR(vectors[i][h], want[h], 1e-6) << h;
      norm += double(vectors[i][h]) * vectors[i][h];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // Padding (mask 0) carries large values in this model; they must not move the mean.
  EXPECT_NE(vectors[0], vectors[1]);
}

// The long text starts with the head and grows past 1 MiB. Its vector matches the head's exactly,
// so the kept tokens come from the start and nothing past the cut reaches the model.
TEST_F(EngineTest, ATruncatedTextIsEmbeddedFromItsKeptTokensOnly) {
  test::ScopedEnv env("ORVU_MODEL_DIR", (DATA / "model").string());
  const std::string head = "seal leak pump trip pump trip pump trip pump trip pump trip pump trip";
  std::string long_text = head;
  while (long_text.size() < (1u << 20)) long_text += " chamber vacuum";
  auto v = embed_texts({head, long_text});
  EXPECT_EQ(v[0], v[1]);
}

TEST_F(EngineTest, OneBadTextFailsTheWholeList) {
  test::ScopedEnv env("ORVU_MODEL_DIR", (DATA / "model").string());
  // Byte 0xff is not valid UTF-8. The third text's tokenization error fails the whole call, with
  // no vectors for the first two.
  std::string e = error_of({"seal", "leak", "bad \xff text"});
  EXPECT_EQ(e.rfind("AI error: Tokenization error: ", 0), 0u) << e;
}

// This tokenizer adds no special tokens and pads, so the empty text yields only mask-0 tokens.
// Pooling then has nothing to average and gives the zero vector, while seal still gets a real one.
TEST_F(EngineTest, NoTokenWithPositiveMaskGivesTheZeroVector) {
  const fs::path dir = dir_.path() / "m";
  fs::create_directories(dir);
  fs::copy_file(DATA / "model" / "model.onnx", dir / "model.onnx");
  fs::copy_file(DATA / "tokenizers" / "no-specials-padded.json", dir / "tokenizer.json");
  test::ScopedEnv env("ORVU_MODEL_DIR", dir.string());
  auto v = embed_texts({"", "seal"});
  EXPECT_EQ(v[0], Vector(EMBEDDING_DIM, 0.0f));
  EXPECT_NE(v[1], Vector(EMBEDDING_DIM, 0.0f));
}

// The bad-width model's output is 100 wide; the engine compares the shape against [1, tokens, 384]
// and fails with both shapes in the text.
TEST_F(EngineTest, AnOutputOfAnotherWidthIsRefusedBeforeItIsRead) {
  test::ScopedEnv env("ORVU_MODEL_DIR", (DATA / "bad-width").string());
  std::string e = error_of({"seal leak"});
  EXPECT_EQ(
      e,
      "AI error: Output extraction error: output 0 has shape [1, 16, 100], expected [1, 16, 384]");
}

// Tokens 0 and 1 average to (1.5, 2, 0, ...), of length 2.5, which scales to (0.6, 0.8); token 2's
// 99 has mask 0 and never enters the sum.
TEST(MeanPool, WeightsRowsByTheirMaskAndScalesToUnitLength) {
  std::vector<float> rows(3 * EMBEDDING_DIM, 0.0f);
  rows[0] = 3;                       // token 0: (3, 0, ...)
  rows[EMBEDDING_DIM + 1] = 4;       // token 1: (0, 4, ...)
  rows[2 * EMBEDDING_DIM + 2] = 99;  // token 2 is padding
  std::vector<std::uint32_t> mask = {1, 1, 0};
  Vector v(EMBEDDING_DIM);
  engine::mean_pool(rows.data(), mask.data(), 3, v.data());
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  EXPECT_EQ(v[2], 0.0f);
  // With every mask 0 the output is all zeros.
  mask = {0, 0, 0};
  engine::mean_pool(rows.data(), mask.data(), 3, v.data());
  EXPECT_EQ(v, Vector(EMBEDDING_DIM, 0.0f));
}

TEST(EmbeddingBlob, IsLittleEndianFloatsWithoutHeader) {
  Vector v = {1.0f, -2.5f};
  std::string blob = to_blob(v);
  // Two floats give exactly 8 bytes: 4 per float, with no length prefix.
  ASSERT_EQ(blob.size(), 8u);
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  std::vector<float> back;
  EXPECT_TRUE(append_blob_floats(blob.data(), blob.size(), back));
  EXPECT_EQ(back, v);
  // A length that is not a multiple of 4 returns false and appends nothing, so back keeps its 2
  // values.
  EXPECT_FALSE(append_blob_floats(blob.data(), 7, back));
  EXPECT_EQ(back.size(), 2u);
}

}  // namespace
}  // namespace orvu::search
