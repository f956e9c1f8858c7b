// The ONNX Runtime session of the embedding model. The runtime library is opened with dlopen
// rather than linked: linking ties the program to one exact runtime build (versioned symbols),
// and a missing library would stop the whole program from starting instead of failing only
// the embedding calls.
#define ORT_API_MANUAL_INIT
#include <dlfcn.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.hpp"
#include "search/embedding.hpp"
#include "search/internal/engine.hpp"
#include "search/texts.hpp"

namespace orvu::search::engine {

namespace {

std::string fmt_text(fmt::format_string<std::string_view> f, std::string_view a) {
  return fmt::vformat(f, fmt::make_format_args(a));
}
std::string fmt_text(fmt::format_string<std::string_view, std::string_view> f, std::string_view a,
                     std::string_view b) {
  return fmt::vformat(f, fmt::make_format_args(a, b));
}

// Beside the program first (an installed copy travels with it), then where scripts/setup put
// it at build time, then the system's search path.
std::vector<std::string> runtime_candidates() {
  std::vector<std::string> out;
  std::array<char, PATH_MAX> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0)
    out.push_back((fs::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path() /
                   "libonnxruntime.so.1")
                      .string());
#ifdef ORVU_ONNXRUNTIME_LIB
  out.emplace_back(ORVU_ONNXRUNTIME_LIB);
#endif
  out.emplace_back("libonnxruntime.so.1");
  return out;
}

std::mutex g_init_mutex;
const OrtApi* g_api = nullptr;
// Process-lifetime on purpose: tearing the environment down during static destruction races
// the runtime's own threads and globals.
Ort::Env* g_env = nullptr;

// The API table and the environment, made once. Failure: "ONNX session builder failed: {}".
void ensure_environment() {
  std::lock_guard lock(g_init_mutex);
  if (g_env != nullptr) return;
  if (g_api == nullptr) {
    std::string reasons;
    for (const std::string& candidate : runtime_candidates()) {
      void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        if (!reasons.empty()) reasons += "; ";
        const char* why = dlerror();
        reasons += why != nullptr ? why : candidate;
        continue;
      }
      using GetApiBase = const OrtApiBase* (*)();
      auto get = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
      const OrtApi* api = get != nullptr ? get()->GetApi(ORT_API_VERSION) : nullptr;
      if (api == nullptr) {
        if (!reasons.empty()) reasons += "; ";
        reasons += candidate + " does not offer API version " + std::to_string(ORT_API_VERSION);
        dlclose(handle);
        continue;
      }
      g_api = api;
      Ort::InitApi(api);
      break;
    }
    if (g_api == nullptr)
      throw AppError::ai(fmt_text(SESSION_BUILDER_FAILED, fmt_text(RUNTIME_MISSING, reasons)));
  }
  try {
    // Failures reach the caller as statuses; the runtime's own stderr lines would only repeat
    // them, in colour.
    g_env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "orvu");
  } catch (const Ort::Exception& e) {
    throw AppError::ai(fmt_text(SESSION_BUILDER_FAILED, e.what()));
  }
}

class Session final : public OnnxSession {
 public:
  Session(Ort::Session session, std::vector<std::string> inputs, std::vector<std::string> outputs)
      : session_(std::move(session)),
        input_names_(std::move(inputs)),
        output_names_(std::move(outputs)) {
    for (const auto& n : output_names_) output_ptrs_.push_back(n.c_str());
  }

  void run(const std::int64_t* ids, const std::int64_t* mask, const std::int64_t* types,
           std::size_t n, const std::function<void(const float*)>& use) override {
    std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(n)};
    std::vector<Ort::Value> inputs;
    try {
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      for (const std::int64_t* data : {ids, mask, types})
        inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(
            memory, const_cast<std::int64_t*>(data), n, shape.data(), shape.size()));
    } catch (const Ort::Exception& e) {
      throw AppError::ai(fmt_text(TENSOR_ERROR, e.what()));
    }
    static constexpr std::array<const char*, 3> NAMES = {"input_ids", "attention_mask",
                                                         "token_type_ids"};
    std::vector<Ort::Value> outputs;
    try {
      outputs = session_.Run(Ort::RunOptions{nullptr}, NAMES.data(), inputs.data(), inputs.size(),
                             output_ptrs_.data(), output_ptrs_.size());
    } catch (const Ort::Exception& e) {
      throw AppError::ai(fmt_text(INFERENCE_ERROR, e.what()));
    }
    if (outputs.empty()) throw AppError::ai(fmt_text(OUTPUT_ERROR, "the model has no output"));
    const Ort::Value& out = outputs.front();
    try {
      if (!out.IsTensor()) throw AppError::ai(fmt_text(OUTPUT_ERROR, "output 0 is not a tensor"));
      Ort::TypeInfo info = out.GetTypeInfo();  // kept: the shape view points into it
      auto tensor = info.GetTensorTypeAndShapeInfo();
      if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw AppError::ai(fmt_text(OUTPUT_ERROR, "output 0 is not a tensor of 32-bit floats"));
      if (out.GetTensorMemoryInfo().GetDeviceType() != OrtMemoryInfoDeviceType_CPU)
        throw AppError::ai(fmt_text(OUTPUT_ERROR, "output 0 is not in processor memory"));
      // Read only what the shape promises: a model of another width or layout would otherwise
      // be read past the end of its buffer.
      std::vector<std::int64_t> dims = tensor.GetShape();
      if (dims.size() != 3 || dims[0] != 1 || dims[1] != static_cast<std::int64_t>(n) ||
          dims[2] != static_cast<std::int64_t>(EMBEDDING_DIM))
        throw AppError::ai(
            fmt_text(OUTPUT_ERROR, fmt::format("output 0 has shape [{}], expected [1, {}, {}]",
                                               fmt::join(dims, ", "), n, EMBEDDING_DIM)));
      use(out.GetTensorData<float>());
    } catch (const Ort::Exception& e) {
      throw AppError::ai(fmt_text(OUTPUT_ERROR, e.what()));
    }
  }

 private:
  Ort::Session session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_ptrs_;
};

}  // namespace

std::unique_ptr<OnnxSession> OnnxSession::load(const fs::path& model_path) {
  ensure_environment();
  const std::string path = model_path.string();
  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
  } catch (const Ort::Exception& e) {
    throw AppError::ai(fmt_text(SESSION_BUILDER_FAILED, e.what()));
  }
  // Let the runtime choose the device; an older runtime without the call keeps its default.
  if (OrtStatus* status = g_api->SessionOptionsSetEpSelectionPolicy(
          *options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY))
    g_api->ReleaseStatus(status);
  try {
    options->SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  } catch (const Ort::Exception& e) {
    throw AppError::ai(fmt_text(OPTIMIZATION_FAILED, e.what()));
  }
  std::error_code ec;
  if (!fs::exists(model_path, ec))
    throw AppError::ai(fmt_text(MODEL_LOAD_FAILED, path, fmt_text(FILE_MISSING, path)));
  try {
    Ort::Session session(*g_env, path.c_str(), *options);
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> inputs, outputs;
    for (size_t i = 0; i < session.GetInputCount(); ++i)
      inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
      outputs.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return std::make_unique<Session>(std::move(session), std::move(inputs), std::move(outputs));
  } catch (const Ort::Exception& e) {
    throw AppError::ai(fmt_text(MODEL_LOAD_FAILED, path, e.what()));
  }
}

}  // namespace orvu::search::engine
