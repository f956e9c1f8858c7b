// The texts that the search commands show, log or store, and their log targets.
#pragma once

#include <string_view>

namespace orvu::search {

inline constexpr std::string_view TARGET_AI = "orvu_desktop_lib::ai";
inline constexpr std::string_view TARGET_EMBEDDINGS = "orvu_desktop_lib::commands::embeddings";

// The embedding engine.
inline constexpr std::string_view MODEL_FILE = "model.onnx";
inline constexpr std::string_view TOKENIZER_FILE = "tokenizer.json";
inline constexpr std::string_view MODEL_DIR_ENV = "ORVU_MODEL_DIR";
inline constexpr std::string_view NO_MODELS_DIR =
    "Could not find models/ directory \u2014 embedding will fail";
inline constexpr std::string_view LOADING_MODEL = "Loading ONNX embedding model from {}";
inline constexpr std::string_view LOADING_TOKENIZER = "Loading tokenizer from {}";
inline constexpr std::string_view SESSION_BUILDER_FAILED = "ONNX session builder failed: {}";
inline constexpr std::string_view OPTIMIZATION_FAILED = "ONNX optimization level failed: {}";
inline constexpr std::string_view MODEL_LOAD_FAILED = "Could not load the embedding model at {}: {}";
inline constexpr std::string_view FILE_MISSING = "File at `{}` does not exist";
inline constexpr std::string_view TOKENIZER_LOAD_FAILED = "Could not load the tokenizer at {}: {}";
inline constexpr std::string_view TOKENIZATION_ERROR = "Tokenization error: {}";
inline constexpr std::string_view TENSOR_ERROR = "Tensor error: {}";
inline constexpr std::string_view INFERENCE_ERROR = "ONNX inference error: {}";
inline constexpr std::string_view OUTPUT_ERROR = "Output extraction error: {}";
inline constexpr std::string_view RUNTIME_MISSING = "the ONNX Runtime library could not be loaded ({})";

}  // namespace orvu::search
