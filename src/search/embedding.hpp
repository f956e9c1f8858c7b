// Sentence embeddings by the local model: the one entry `embed_texts`, the stored form of a
// vector (`EmbeddingBlob`: 384 little-endian binary32 floats, no header), and the seam through
// which tests put a deterministic embedder in the model's place.
//
// Thread safety: embed_texts may run on any number of threads at once; model runs are
// serialised inside, text by text. set_embedder_for_tests is for test set-up, between calls.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::search {

inline constexpr std::size_t EMBEDDING_DIM = 384;
// The model behind the stored vectors, kept beside each vector the backfill writes.
inline constexpr std::string_view MODEL_NAME = "all-minilm-l6-v2";

using Vector = std::vector<float>;

// One unit-length vector per text, in order (all zeros for a text without any token of
// positive mask). Loads the model and tokenizer on first use; a failed load is retried by the
// next call. Fails with AppError(Ai) carrying the engine's message; an empty list still needs
// a loadable model.
std::vector<Vector> embed_texts(const std::vector<std::string>& texts);

using EmbedFn = std::function<std::vector<Vector>(const std::vector<std::string>&)>;
// Puts fn behind embed_texts; an empty fn restores the model.
void set_embedder_for_tests(EmbedFn fn);

// The EmbeddingBlob of a vector.
std::string to_blob(const float* values, std::size_t count);
inline std::string to_blob(const Vector& v) {
  return to_blob(v.data(), v.size());
}
// Appends the floats of a blob; false (nothing appended) when its length is not a multiple of 4.
bool append_blob_floats(const void* bytes, std::size_t length, std::vector<float>& out);

}  // namespace orvu::search
