// Inside the embedding engine: the models-folder search, the mean pooling, and the ONNX
// session, which is the only part that sees ONNX Runtime (loaded with dlopen, so a machine
// without the runtime reports it instead of failing to start).
//
// Thread safety: find_models_dir and mean_pool are stateless. An OnnxSession's run() must be
// called by one thread at a time (the engine's session lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace orvu::search::engine {

namespace fs = std::filesystem;

// The folder that holds model.onnx, by the candidates in order; when none does, logs the
// warning and answers the current folder joined with "models".
fs::path find_models_dir();
// The candidates themselves, in order (for tests).
std::vector<fs::path> models_dir_candidates();

// Mean of the rows of data (n rows of 384) weighted by mask, scaled to unit length, in float
// arithmetic; out is left all zeros when no mask value is positive.
void mean_pool(const float* data, const std::uint32_t* mask, std::size_t n, float* out);

// Empties the session and tokenizer cells so that a test can walk the loading rules again.
// Only while no embed_texts call runs; production never empties them.
void forget_loaded_for_tests();

class OnnxSession {
 public:
  // Creates the environment (once per process) and the session. Fails with AppError(Ai) and
  // the engine's message for the failing step.
  static std::unique_ptr<OnnxSession> load(const fs::path& model_path);
  virtual ~OnnxSession() = default;

  // Runs one text of n tokens; `use` reads the first output (checked to be n x 384 floats in
  // processor memory) while it lives. Fails with AppError(Ai).
  virtual void run(const std::int64_t* ids, const std::int64_t* mask, const std::int64_t* types,
                   std::size_t n, const std::function<void(const float*)>& use) = 0;
};

}  // namespace orvu::search::engine
