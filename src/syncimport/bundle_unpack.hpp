// The bound on what a bundle from elsewhere may unpack to: BUNDLE_EXPANSION_FACTOR times the
// archive's size, at least BUNDLE_MIN_EXPANSION_LIMIT. Source::bundle refuses an archive whose
// entries declare more; each entry's bytes are checked against its declared size when read.
//
// Thread safety: stateless.
#pragma once

#include <cstdint>

namespace orvu::syncimport {

inline constexpr std::uint64_t BUNDLE_EXPANSION_FACTOR = 20;
inline constexpr std::uint64_t BUNDLE_MIN_EXPANSION_LIMIT = 4ull << 30;

// The most bytes a bundle of this size may unpack to.
std::uint64_t bundle_expansion_limit(std::uint64_t archive_size);

}  // namespace orvu::syncimport
