#include "search/internal/cosine.hpp"

#include <cstring>

namespace orvu::search {

namespace {

constexpr std::size_t LANES = 8;

inline CosineParts parts_of(const double* q, const float* c, std::size_t dim) {
  double dot[LANES] = {};
  double sq[LANES] = {};
  std::size_t i = 0;
  for (; i + LANES <= dim; i += LANES) {
    for (std::size_t k = 0; k < LANES; ++k) {
      const double x = c[i + k];
      dot[k] += q[i + k] * x;
      sq[k] += x * x;
    }
  }
  for (std::size_t k = 0; i < dim; ++i, ++k) {
    const double x = c[i];
    dot[k] += q[i] * x;
    sq[k] += x * x;
  }
  CosineParts p;
  for (std::size_t k = 0; k < LANES; ++k) {
    p.dot += dot[k];
    p.norm2 += sq[k];
  }
  return p;
}

}  // namespace

CosineQuery::CosineQuery(std::span<const float> query) : query_(query.begin(), query.end()) {
  double sq[LANES] = {};
  for (std::size_t i = 0; i < query_.size(); ++i) sq[i % LANES] += query_[i] * query_[i];
  for (double s : sq) norm2_ += s;
}

void CosineQuery::score(const float* packed, std::size_t count, CosineParts* out) const {
  const std::size_t dim = query_.size();
  for (std::size_t r = 0; r < count; ++r) out[r] = parts_of(query_.data(), packed + r * dim, dim);
}

bool PackedVectors::append(std::span<const std::uint8_t> blob) {
  if (blob.size() != dim * sizeof(float)) return false;
  const std::size_t at = values.size();
  values.resize(at + dim);
  if (dim > 0) std::memcpy(values.data() + at, blob.data(), blob.size());
  return true;
}

}  // namespace orvu::search
