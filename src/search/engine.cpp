// The embedding engine: the models-folder search on every call, the two once-filled cells
// (session and tokenizer), and per text: encode without a lock, then run and pool under the
// session lock.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "search/embedding.hpp"
#include "search/internal/engine.hpp"
#include "search/texts.hpp"
#include "search/tokenizer.hpp"

namespace orvu::search {

// to_blob and append_blob_floats copy bytes in native order, and this check ties that order to the
// stored little-endian form.
static_assert(std::endian::native == std::endian::little,
              "EmbeddingBlob is little-endian; a big-endian build must swap bytes here");

std::string to_blob(const float* values, std::size_t count) {
  std::string out(count * sizeof(float), '\0');
  if (count > 0) std::memcpy(out.data(), values, out.size());
  return out;
}

// 1536 bytes append 384 floats; 1537 bytes append nothing and leave out unchanged.
bool append_blob_floats(const void* bytes, std::size_t length, std::vector<float>& out) {
  if (length % sizeof(float) != 0) return false;
  size_t at = out.size();
  out.resize(at + length / sizeof(float));
  if (length > 0) std::memcpy(out.data() + at, bytes, length);
  return true;
}

namespace engine {

namespace {

// An unreadable working folder gives an empty path, so candidates built on it become relative
// paths such as "models".
fs::path current_folder() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path() : p;
}

// readlink does not end the name with a zero, so the returned length bounds the string; on failure
// "." stands in.
fs::path executable_folder() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  fs::path parent = fs::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Any kind of entry counts, and symbolic links are followed.
bool has_entry(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Order: the environment variable when it is set and valid UTF-8, then the working folder's models
// and packaging/models, then the executable's models and ../share/orvu/models; find_models_dir
// takes the first that holds the model file.
std::vector<fs::path> models_dir_candidates() {
  std::vector<fs::path> out;
  if (const char* env = std::getenv(std::string(MODEL_DIR_ENV).c_str());
      env != nullptr && core::is_valid_utf8(env))
    out.emplace_back(env);
  const fs::path cwd = current_folder();
  const fs::path exe = executable_folder();
  out.push_back(cwd / "models");
  out.push_back(cwd / "packaging" / "models");  // the source tree's models folder
  out.push_back(exe / "models");
  out.push_back(exe / ".." / "share" / "orvu" / "models");  // an installed program
  return out;
}

fs::path find_models_dir() {
  for (const fs::path& candidate : models_dir_candidates())
    if (has_entry(candidate / MODEL_FILE)) return candidate;
  log::warn(TARGET_AI, "{}", NO_MODELS_DIR);
  return current_folder() / "models";
}

// Each row is weighted by its mask value and the sum is divided by the mask total, so mask 1,1,0
// over three rows averages the first two. The mean is then scaled to unit length; a zero mask
// total or a zero mean leaves zeros.
void mean_pool(const float* data, const std::uint32_t* mask, std::size_t n, float* out) {
  std::fill(out, out + EMBEDDING_DIM, 0.0f);
  float c = 0.0f;
  for (std::size_t t = 0; t < n; ++t) {
    const float m = static_cast<float>(mask[t]);
    c += m;
    const float* row = data + t * EMBEDDING_DIM;
    for (std::size_t h = 0; h < EMBEDDING_DIM; ++h) out[h] += row[h] * m;
  }
  if (c > 0.0f)
    for (std::size_t h = 0; h < EMBEDDING_DIM; ++h) out[h] /= c;
  float s = 0.0f;
  for (std::size_t h = 0; h < EMBEDDING_DIM; ++h) s += out[h] * out[h];
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (std::size_t h = 0; h < EMBEDDING_DIM; ++h) out[h] /= norm;
  }
}

namespace {

struct SessionCell {
  std::unique_ptr<OnnxSession> session;
  std::mutex lock;  // one run at a time
};

// Filled at most once and never emptied: readers need no lock. The losers of a load race are
// dropped; the winner lives for the process.
std::atomic<SessionCell*> g_session{nullptr};
std::atomic<Tokenizer*> g_tokenizer{nullptr};

// Publishes fresh when the cell is empty. Otherwise fresh is destroyed on return and the stored
// object is answered, so two racing loads keep one object.
template <class T>
T* fill_once(std::atomic<T*>& cell, std::unique_ptr<T> fresh) {
  T* expected = nullptr;
  if (cell.compare_exchange_strong(expected, fresh.get())) return fresh.release();
  return expected;
}

std::string fmt_text(fmt::format_string<std::string_view> f, std::string_view a) {
  return fmt::vformat(f, fmt::make_format_args(a));
}

// dir matters only while the cell is empty; a failed load throws before filling it, so the next
// call tries again.
SessionCell& session_cell(const fs::path& dir) {
  if (SessionCell* cell = g_session.load()) return *cell;
  const fs::path model = dir / MODEL_FILE;
  log::info(TARGET_AI, LOADING_MODEL, model.string());
  auto cell = std::make_unique<SessionCell>();
  cell->session = OnnxSession::load(model);
  return *fill_once(g_session, std::move(cell));
}

// Tokenizer errors become Ai errors naming the file, and the cell stays empty.
const Tokenizer& tokenizer_cell(const fs::path& dir) {
  if (Tokenizer* tok = g_tokenizer.load()) return *tok;
  const fs::path path = dir / TOKENIZER_FILE;
  log::info(TARGET_AI, LOADING_TOKENIZER, path.string());
  std::unique_ptr<Tokenizer> tok;
  try {
    tok = Tokenizer::from_file(path);
  } catch (const TokenizerError& e) {
    throw AppError::ai(fmt::format(TOKENIZER_LOAD_FAILED, path.string(), e.what()));
  }
  return *fill_once(g_tokenizer, std::move(tok));
}

std::vector<Vector> embed_with_model(const std::vector<std::string>& texts) {
  const fs::path dir = find_models_dir();
  SessionCell& cell = session_cell(dir);
  const Tokenizer& tok = tokenizer_cell(dir);
  std::vector<Vector> out;
  out.reserve(texts.size());
  // Reused across texts to hold the encoding as the 64-bit integers the session takes.
  std::vector<std::int64_t> ids, mask, types;
  for (const std::string& text : texts) {
    Encoding e;
    try {
      e = tok.encode(text);
    } catch (const TokenizerError& err) {
      throw AppError::ai(fmt_text(TOKENIZATION_ERROR, err.what()));
    }
    const size_t n = e.ids.size();
    ids.assign(e.ids.begin(), e.ids.end());
    mask.assign(e.attention_mask.begin(), e.attention_mask.end());
    types.assign(e.type_ids.begin(), e.type_ids.end());
    Vector v(EMBEDDING_DIM);
    // The guard ends with each loop pass, so other threads' runs interleave text by text while
    // tokenizing stays outside the lock.
    std::lock_guard lock(cell.lock);
    cell.session->run(ids.data(), mask.data(), types.data(), n, [&](const float* data) {
      // Pools with the encoding's own mask, which lives until the pass ends.
      mean_pool(data, e.attention_mask.data(), n, v.data());
    });
    out.push_back(std::move(v));
  }
  return out;
}

// embed_texts copies this shared pointer under the mutex, so replacing the seam during a call
// leaves the running function alive.
std::mutex g_seam_mutex;
std::shared_ptr<const EmbedFn> g_seam;

}  // namespace

// Deletes the published session and tokenizer so that the next call loads both again.
void forget_loaded_for_tests() {
  delete g_session.exchange(nullptr);
  delete g_tokenizer.exchange(nullptr);
}

}  // namespace engine

std::vector<Vector> embed_texts(const std::vector<std::string>& texts) {
  std::shared_ptr<const EmbedFn> seam;
  {
    std::lock_guard lock(engine::g_seam_mutex);
    seam = engine::g_seam;
  }
  if (seam) return (*seam)(texts);
  return engine::embed_with_model(texts);
}

void set_embedder_for_tests(EmbedFn fn) {
  std::lock_guard lock(engine::g_seam_mutex);
  engine::g_seam = fn ? std::make_shared<const EmbedFn>(std::move(fn)) : nullptr;
}

}  // namespace orvu::search
