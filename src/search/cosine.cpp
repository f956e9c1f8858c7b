#include "search/internal/cosine.hpp"

#include <cstring>

namespace orvu::search {

namespace {

// Element i goes to lane i % LANES, in the query's norm as in every vector's sums, so that a
// vector identical to the query gets exactly the query's own norm.
constexpr std::size_t LANES = 16;

typedef float Floats4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));

// Inlined into each build of score_all, so that it is compiled for that build's registers.
// Four accumulators of four lanes each: lane j of accumulator k holds the elements with
// i % 16 == 4k + j.
__attribute__((always_inline)) inline CosineParts parts_of(const double* q, const float* c,
                                                           std::size_t dim) {
  Doubles4 dot[4] = {};
  Doubles4 sq[4] = {};
  std::size_t i = 0;
  for (; i + LANES <= dim; i += LANES) {
    for (std::size_t k = 0; k < 4; ++k) {
      Floats4 xf;
      Doubles4 qd;
      std::memcpy(&xf, c + i + 4 * k, sizeof(xf));
      std::memcpy(&qd, q + i + 4 * k, sizeof(qd));
      const Doubles4 x = __builtin_convertvector(xf, Doubles4);
      dot[k] += qd * x;
      sq[k] += x * x;
    }
  }
  double d[LANES], s[LANES];
  std::memcpy(d, dot, sizeof(d));
  std::memcpy(s, sq, sizeof(s));
  for (std::size_t k = 0; i < dim; ++i, ++k) {
    const double x = c[i];
    d[k] += q[i] * x;
    s[k] += x * x;
  }
  CosineParts p;
  for (std::size_t k = 0; k < LANES; ++k) {
    p.dot += d[k];
    p.norm2 += s[k];
  }
  return p;
}

// Built for the AVX2 generation and for any x86-64, chosen when the program loads: the wider
// registers are what lets the scan keep up with memory.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void score_all(
    const double* q, std::size_t dim, const float* packed, std::size_t count, CosineParts* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = parts_of(q, packed + r * dim, dim);
}

}  // namespace

CosineQuery::CosineQuery(std::span<const float> query) : query_(query.begin(), query.end()) {
  double sq[LANES] = {};
  for (std::size_t i = 0; i < query_.size(); ++i) sq[i % LANES] += query_[i] * query_[i];
  for (double s : sq) norm2_ += s;
}

void CosineQuery::score(const float* packed, std::size_t count, CosineParts* out) const {
  score_all(query_.data(), query_.size(), packed, count, out);
}

bool PackedVectors::append(std::span<const std::uint8_t> blob) {
  if (blob.size() != dim * sizeof(float)) return false;
  const std::size_t at = values.size();
  values.resize(at + dim);
  if (dim > 0) std::memcpy(values.data() + at, blob.data(), blob.size());
  return true;
}

}  // namespace orvu::search
