// Search by meaning: the exact top-20 cosine scan over 100,000 stored 384-d vectors beside a
// memcpy of the same bytes and a plain read of them (the machine's memory speed, same run);
// vector_search end to end on a database of those vectors; workspace_search over 10,000 chunks;
// and our tokenizer plus pooling beside the ONNX run alone on the tiny model, for 256-token texts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "search/embedding.hpp"
#include "search/internal/cosine.hpp"
#include "search/internal/engine.hpp"
#include "search/node_commands.hpp"
#include "search/tokenizer.hpp"
#include "search/workspace_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvu;
using namespace orvu::search;

constexpr size_t VECTORS = 100'000;
constexpr size_t CHUNKS = 10'000;
const fs::path DATA = fs::path(ORVU_BENCH_DATA) / "search";

// Draws normal-distributed components into count rows of EMBEDDING_DIM floats laid end to end;
// fixed seeds give the same data every run, and seed 2 serves as the query wherever one is needed.
std::vector<float> random_vectors(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(count * EMBEDDING_DIM);
  for (float& f : v) f = d(rng);
  return v;
}

const std::vector<float>& packed() {
  static const std::vector<float> v = random_vectors(VECTORS, 1);
  return v;
}

// Exact top 20: score every row into dot and norm2 parts, turn each into a cosine, then order only
// the best 20, highest first.
void BM_CosineTop20(benchmark::State& state) {
  const auto& all = packed();
  const std::vector<float> q = random_vectors(1, 2);
  CosineQuery query(q);
  std::vector<CosineParts> parts(VECTORS);
  std::vector<std::pair<double, uint32_t>> scores(VECTORS);
  for (auto _ : state) {
    query.score(all.data(), VECTORS, parts.data());
    for (size_t i = 0; i < VECTORS; ++i)
      scores[i] = {parts[i].dot / (std::sqrt(parts[i].norm2) * std::sqrt(query.norm2())),
                   static_cast<uint32_t>(i)};
    // partial_sort orders only the first 20 positions instead of sorting all 100,000 scores.
    std::partial_sort(scores.begin(), scores.begin() + 20, scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scores.data());
  }
  // Bytes per iteration are the whole vector block, so this rate compares directly with BM_Memcpy
  // and BM_ReadOnly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size() * sizeof(float)));
}
BENCHMARK(BM_CosineTop20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scan without turning parts into cosines or sorting, isolating score itself.
void BM_ScanOnly(benchmark::State& state) {
  const auto& all = packed();
  CosineQuery query(random_vectors(1, 2));
  std::vector<CosineParts> parts(VECTORS);
  for (auto _ : state) {
    query.score(all.data(), VECTORS, parts.data());
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size() * sizeof(float)));
}
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy reads and writes every byte, one bound for the machine's memory speed.
void BM_Memcpy(benchmark::State& state) {
  const auto& all = packed();
  std::vector<float> copy(all.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), all.data(), all.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size() * sizeof(float)));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOnly(benchmark::State& state) {
  const auto& all = packed();
  for (auto _ : state) {
    float lanes[16] = {};
    // Sixteen separate sums avoid one long chain of dependent adds; stepping by 16 covers every
    // float since 38,400,000 is a multiple of 16.
    for (size_t i = 0; i < all.size(); i += 16)
      for (size_t k = 0; k < 16; ++k) lanes[k] += all[i + k];
    benchmark::DoNotOptimize(lanes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size() * sizeof(float)));
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A prepared database in a folder of its own for the process.
struct Database {
  fs::path root;
  // XDG_DATA_HOME points at a fresh temp folder before setup_database, so the database is created
  // there; then every packed vector goes in as a kb_nodes row with a matching kb_embeddings blob,
  // followed by 10,000 workspace chunks, all in one transaction.
  Database() {
    char tmpl[] = "/tmp/orvu-search-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    log::init("warn", "never");
    db::setup_database();
    const auto& all = packed();
    db::run_with_database([&](const db::DbGuard& db) {
      db::Transaction tx(db);
      for (size_t i = 0; i < VECTORS; ++i) {
        // Ids n0 to n99999 serve as node id, title and embedding id alike.
        const std::string id = "n" + std::to_string(i);
        db::Statement(db,
                      "INSERT INTO kb_nodes (id, org_id, title, content, node_type, status) "
                      "VALUES (?1, 'org-1', ?1, 'A node of about this much content text.', "
                      "'concept', 'approved')")
            .bind(1, id)
            .run();
        std::string blob = to_blob(all.data() + i * EMBEDDING_DIM, EMBEDDING_DIM);
        db::Statement st(db,
                         "INSERT INTO kb_embeddings (id, node_id, embedding, chunk_text) VALUES "
                         "(?1, ?1, ?2, '')");
        st.bind(1, id).bind_blob(2, {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
        st.run();
      }
      // Seed 3 keeps chunk vectors apart from the nodes' vectors.
      const auto chunks = random_vectors(CHUNKS, 3);
      const char* words[] = {"pump", "seal", "leak", "chamber", "vacuum", "turbo", "valve", "rf"};
      for (size_t i = 0; i < CHUNKS; ++i) {
        std::string text;
        // (i*7 + w*3) % 8 picks each word: chunk 0 begins pump chamber valve seal (indexes 0, 3,
        // 6, 1), chunk 1 begins rf leak turbo (7, 2, 5).
        for (size_t w = 0; w < 60; ++w) text += std::string(words[(i * 7 + w * 3) % 8]) + " ";
        std::string blob = to_blob(chunks.data() + i * EMBEDDING_DIM, EMBEDDING_DIM);
        db::Statement st(db,
                         "INSERT INTO workspace_chunks (id, org_id, path, chunk_index, heading, "
                         "text, file_mtime, file_size, embedding) VALUES (?1, 'org-1', ?1, 0, "
                         "'Heading', ?2, '1', 1, ?3)");
        st.bind(1, "c" + std::to_string(i)).bind(2, text);
        st.bind_blob(3, {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
        st.run();
      }
      // All 210,000 inserts commit together here.
      tx.commit();
    });
  }
  // The error_code overload reports a failed removal instead of throwing from the destructor.
  ~Database() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on first use, so only the benchmarks that need the database pay for it.
Database& database() {
  static Database d;
  return d;
}

// The same seed-2 query as the scan benchmarks, limited to org-1, where every row was inserted.
void BM_VectorSearchCommand(benchmark::State& state) {
  database();
  VectorSearchArgs args;
  for (float f : random_vectors(1, 2)) args.query_embedding.push_back(f);
  args.org_id = "org-1";
  for (auto _ : state) benchmark::DoNotOptimize(vector_search(args));
}
BENCHMARK(BM_VectorSearchCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkspaceSearchCommand(benchmark::State& state) {
  database();
  // Must be set before the first workspace_search call.
  setenv("ORVU_MODEL_DIR", (DATA / "model").c_str(), 1);
  WorkspaceSearchArgs args{"org-1", "dry pump seal leak", std::nullopt, std::nullopt};
  // Done once outside the loop, so no iteration includes it.
  workspace_search(args);  // loads the model
  for (auto _ : state) benchmark::DoNotOptimize(workspace_search(args));
}
BENCHMARK(BM_WorkspaceSearchCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifndef ORVU_BENCH_WORD
// Can be overridden at build time; the default holds a non-ASCII letter.
#define ORVU_BENCH_WORD "café"
#endif
// A text of 254 word pieces, so 256 tokens with [CLS] and [SEP].
std::string text_256() {
  std::string t;
  const char* words[] = {"dry", "pump", "trips", "on", "the", "seal", "leaks", ORVU_BENCH_WORD};
  // The token count comes to 256 only if each of the eight words, ORVU_BENCH_WORD included,
  // encodes as one piece.
  for (int i = 0; i < 254; ++i) t += std::string(words[i % 8]) + " ";
  return t;
}

// Members initialize in declaration order, so tok is loaded before e is encoded; both benchmarks
// share this one encoding.
struct TinyModel {
  std::unique_ptr<Tokenizer> tok = Tokenizer::from_file(DATA / "tokenizers" / "bert.json");
  std::unique_ptr<engine::OnnxSession> session =
      engine::OnnxSession::load(DATA / "model" / "model.onnx");
  std::string text = text_256();
  Encoding e = tok->encode(text);
};

TinyModel& tiny() {
  static TinyModel m;
  return m;
}

void BM_TokenizeAndPool(benchmark::State& state) {
  TinyModel& m = tiny();
  // A constant 0.5 matrix with one row per token gives mean_pool fixed input, so only tokenizing
  // and pooling are timed.
  std::vector<float> rows(m.e.ids.size() * EMBEDDING_DIM, 0.5f);
  Vector v(EMBEDDING_DIM);
  for (auto _ : state) {
    Encoding e = m.tok->encode(m.text);
    // Pools using the mask of the encoding just made.
    engine::mean_pool(rows.data(), e.attention_mask.data(), e.ids.size(), v.data());
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["tokens"] = static_cast<double>(m.e.ids.size());
}
BENCHMARK(BM_TokenizeAndPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OnnxRunOnly(benchmark::State& state) {
  TinyModel& m = tiny();
  // Widened to int64 once, outside the loop, since run takes int64 inputs.
  std::vector<int64_t> ids(m.e.ids.begin(), m.e.ids.end());
  std::vector<int64_t> mask(m.e.attention_mask.begin(), m.e.attention_mask.end());
  std::vector<int64_t> types(m.e.type_ids.begin(), m.e.type_ids.end());
  for (auto _ : state)
    m.session->run(ids.data(), mask.data(), types.data(), ids.size(),
                   [](const float* d) { benchmark::DoNotOptimize(d); });
}
BENCHMARK(BM_OnnxRunOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
