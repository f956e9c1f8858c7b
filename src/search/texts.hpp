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
// Each {} is filled by fmt_text, whose format_string parameter checks the placeholders against its
// arguments when compiling, so adding or removing a {} needs the same change at each call. If the
// runtime cannot be loaded, the one argument is RUNTIME_MISSING, filled with every candidate's
// reason joined by semicolons.
inline constexpr std::string_view SESSION_BUILDER_FAILED = "ONNX session builder failed: {}";
inline constexpr std::string_view OPTIMIZATION_FAILED = "ONNX optimization level failed: {}";
// Filled with the model path and a reason. The reason is either the runtime's message or
// FILE_MISSING with the same path, when the file does not exist before the session is built.
inline constexpr std::string_view MODEL_LOAD_FAILED =
    "Could not load the embedding model at {}: {}";
inline constexpr std::string_view FILE_MISSING = "File at `{}` does not exist";
inline constexpr std::string_view TOKENIZER_LOAD_FAILED = "Could not load the tokenizer at {}: {}";
inline constexpr std::string_view TOKENIZATION_ERROR = "Tokenization error: {}";
// These three wrap the runtime's exception text when it builds the input tensors, runs the model,
// or reads output 0. Output 0 must be a CPU tensor of 32-bit floats shaped [1, n, EMBEDDING_DIM].
inline constexpr std::string_view TENSOR_ERROR = "Tensor error: {}";
inline constexpr std::string_view INFERENCE_ERROR = "ONNX inference error: {}";
inline constexpr std::string_view OUTPUT_ERROR = "Output extraction error: {}";
inline constexpr std::string_view RUNTIME_MISSING =
    "the ONNX Runtime library could not be loaded ({})";

inline constexpr std::string_view BACKFILL_LOG = "[embeddings] backfilled {} nodes, {} remaining";

// The node merge's refusals.
inline constexpr std::string_view SAME_NODE = "same node";
// merge_kb_nodes returns these as the reason, with merged false. SAME_NODE is returned before any
// database access. Inside the transaction, a missing canonical is reported before a missing
// duplicate, and both before the verified check.
inline constexpr std::string_view CANONICAL_MISSING = "canonical missing";
// One query covers both cases: the duplicate's row is absent, archived, or has merged_into set.
inline constexpr std::string_view DUPLICATE_MISSING = "duplicate missing or already merged";
// Any nonzero verified_by_user refuses the merge.
inline constexpr std::string_view DUPLICATE_VERIFIED = "duplicate is user-verified";

// Duplicate documents and their merge.
inline constexpr std::string_view PICK_TWO = "Pick two different documents";
inline constexpr std::string_view NOT_SAME_FILE = "Those two documents are not the same file";
inline constexpr std::string_view NO_ROWS = "Query returned no rows";
inline constexpr std::string_view FIGURES_FOLDER = "figures";
inline constexpr std::string_view DOCUMENTS_FOLDER = "documents";
inline constexpr std::string_view TARGET_DUPLICATES = "orvu_desktop_lib::commands::duplicates";
inline constexpr std::string_view FOREIGN_FILE_KEPT =
    "Kept the stored file of merged document {}: {} lies outside the documents folder";

// The workspace index and search.
inline constexpr std::string_view INVALID_ACCOUNT = "Invalid account";
inline constexpr std::string_view WALK_FAILED = "Workspace index walk failed: {}";
inline constexpr std::string_view WORKSPACE_FOLDER = "workspace";
inline constexpr std::string_view BOTH_MATCH = "its words and its meaning match, in {}";
inline constexpr std::string_view WORDS_MATCH = "its words match, in {}";
inline constexpr std::string_view MEANING_MATCH = "similar in meaning, in {}";
inline constexpr std::string_view THIS_NOTE = "this note";

}  // namespace orvu::search
