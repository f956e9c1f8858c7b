// Unpacking a bundle from elsewhere into a staging folder. The archive is trusted in nothing:
// entry names must be plain relative paths (no absolute name, no "..", no "\\" or NUL), nothing
// is written through a link, an entry never replaces one written before it, a link entry lands as
// a plain file holding its target text, and the bytes unpacked may not pass a bound
// (BUNDLE_EXPANSION_FACTOR times the archive's size, at least BUNDLE_MIN_EXPANSION_LIMIT). Each
// entry is streamed to disk; the archive is never held in memory.
//
// Thread safety: stateless functions; the staging folder belongs to the caller.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvu::syncimport {

inline constexpr std::uint64_t BUNDLE_EXPANSION_FACTOR = 20;
inline constexpr std::uint64_t BUNDLE_MIN_EXPANSION_LIMIT = 4ull << 30;

// The most bytes a bundle of this size may unpack to.
std::uint64_t bundle_expansion_limit(std::uint64_t archive_size);

// Unpacks every entry below staging (created), at most limit bytes in all. AppError(Io) on an
// unsafe name, a broken or oversized archive, or a failing write; the caller removes staging.
void unpack_bundle(const std::filesystem::path& archive, const std::filesystem::path& staging,
                   std::uint64_t limit);

}  // namespace orvu::syncimport
