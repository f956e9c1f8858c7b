// Cosine similarity of one query against many stored vectors packed in one contiguous array,
// the inner loop of every vector search. Values are widened to double before any arithmetic.
//
// NOTE: the sums run in sixteen interleaved lanes (added up in a fixed order at the end) rather
// than strictly element after element, so that the scan runs at memory speed. Products of two
// floats are exact in double, so the lanes differ from a sequential sum only by the rounding of
// the additions, far below any score difference that matters; results are deterministic.
//
// Thread safety: a Query is read-only after construction; score() may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvu::search {

struct CosineParts {
  double dot = 0;    // query · vector
  double norm2 = 0;  // vector · vector
};

class CosineQuery {
 public:
  explicit CosineQuery(std::span<const float> query);
  std::size_t dim() const { return query_.size(); }
  double norm2() const { return norm2_; }
  // One part per vector of `packed` (dim() floats each, back to back).
  void score(const float* packed, std::size_t count, CosineParts* out) const;

 private:
  std::vector<double> query_;
  double norm2_ = 0;
};

// Stored blobs of one length, packed: the rows that fit keep their floats here, in order.
struct PackedVectors {
  std::size_t dim = 0;
  std::vector<float> values;
  std::size_t count() const { return dim == 0 ? 0 : values.size() / dim; }
  // Appends a blob that holds exactly dim floats; false (nothing appended) otherwise.
  bool append(std::span<const std::uint8_t> blob);
};

}  // namespace orvu::search
