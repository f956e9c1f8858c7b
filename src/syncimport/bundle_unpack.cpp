/*
 * Computes the byte bound for a bundle's unpacked entries.
 */
#include "syncimport/bundle_unpack.hpp"

#include <algorithm>
#include <cstdint>

namespace orvu::syncimport {

std::uint64_t bundle_expansion_limit(std::uint64_t archive_size) {
  // Saturates rather than wrapping. For example, 100 MiB gives 2000 MiB, which is raised to the 4
  // GiB floor.
  const std::uint64_t scaled = archive_size > UINT64_MAX / BUNDLE_EXPANSION_FACTOR
                                   ? UINT64_MAX
                                   : archive_size * BUNDLE_EXPANSION_FACTOR;
  return std::max(scaled, BUNDLE_MIN_EXPANSION_LIMIT);
}

}  // namespace orvu::syncimport
