/*
 * Byte-level text helpers for workspace search and matching. is_ascii gates two paths: pure ASCII
 * is lower-cased byte by byte, and anything else goes through an ICU case map held one per thread.
 * find_ascii_caseless looks for a needle in raw bytes, ignoring ASCII letter case; with SSE2 it
 * first screens sixteen start places at once, then finishes with a byte-by-byte loop. The search
 * folds only the haystack, so a needle matches only if it holds no upper-case ASCII letters.
 */
#include "workspace/internal/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.hpp"

namespace orvu::workspace {

namespace {

// The deleter that lets unique_ptr close the ICU case map when a thread's copy is destroyed.
struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The lambda runs once per thread, on that thread's first call. Failure to open is fatal, so
// callers always get a usable map.
UCaseMap* case_map() {
  // One per thread: a UCaseMap is not safe to share while it works.
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) ORVU_FATAL("ICU case map could not be opened");
    return m;
  }();
  return map.get();
}

}  // namespace

// ORs all bytes together, eight at a time and then the tail. Any byte with its top bit set leaves
// a high bit in acc. For example, 'a' (0x61) stays clear, but 0xC3 sets bit 7.
bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  std::uint64_t acc = 0;
  // memcpy reads unaligned words without breaking aliasing rules. Byte order does not matter,
  // since every byte's high bit is tested.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

void ascii_lower_into(std::string_view bytes, std::string& out) {
  out.resize(bytes.size());
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = in[i];
    // c - 'A' wraps to a huge unsigned value for bytes below 'A', so one compare tests the range
    // A..Z. 'Z' gives 25 and is lowered; '[' gives 26 and stays as it is.
    o[i] = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
  }
}

void lower_case_into(std::string_view utf8, std::string& out) {
  if (is_ascii(utf8)) {
    ascii_lower_into(utf8, out);
    return;
  }
  // Lower-casing grows a text at most threefold (U+0130 is 2 bytes, its lower form 3).
  out.resize(utf8.size() * 3 + 4);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  // On overflow, ICU reports the length it needs in n, so a second pass with exactly that size
  // succeeds.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n));
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                             static_cast<int32_t>(utf8.size()), &err);
  }
  if (U_FAILURE(err)) {
    // Only ill-formed input gets here, which callers never pass; keep the text as it is.
    out.assign(utf8);
    return;
  }
  // Trims the buffer to the bytes ICU actually wrote.
  out.resize(static_cast<size_t>(n));
}

std::string lower_case(std::string_view utf8) {
  std::string out;
  lower_case_into(utf8, out);
  return out;
}

namespace {

// The same A..Z range trick as ascii_lower_into, applied to one byte.
inline unsigned char fold(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c;
}

inline bool is_lower_letter(unsigned char c) {
  return static_cast<unsigned>(c - 'a') < 26u;
}

// Folds only the haystack bytes and compares them to the needle bytes unchanged.
bool equal_caseless(const char* bytes, const char* needle, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (fold(static_cast<unsigned char>(bytes[k])) != static_cast<unsigned char>(needle[k]))
      return false;
  return true;
}

}  // namespace

size_t find_ascii_caseless(std::string_view bytes, std::string_view needle) {
  const size_t n = bytes.size(), m = needle.size();
  // An empty needle matches at position 0. A needle longer than the haystack can never match.
  if (m == 0) return 0;
  if (m > n) return std::string_view::npos;
  const char* h = bytes.data();
  const auto first = static_cast<unsigned char>(needle[0]);
  const auto last = static_cast<unsigned char>(needle[m - 1]);
  // The number of bytes strictly between the first and last needle byte. It is 0 for needles of
  // one or two bytes, whose ends are checked by the SIMD compare.
  const size_t inner = m >= 2 ? m - 2 : 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: the first and the last byte of the needle both in place (letters
  // compared with the case bit set), then the bytes between them.
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
  const __m128i want_last = _mm_set1_epi8(static_cast<char>(last));
  // The case bit is ORed in only when the needle byte is a lower-case letter. The only bytes that
  // OR up to a lower-case letter are that letter's two cases, so 'A' | 0x20 = 'a' matches while
  // '@' | 0x20 = '`' does not.
  const __m128i case_first = _mm_set1_epi8(is_lower_letter(first) ? 0x20 : 0);
  const __m128i case_last = _mm_set1_epi8(is_lower_letter(last) ? 0x20 : 0);
  // The bound keeps the second load, which starts m - 1 bytes later, inside the haystack. Any
  // start places left over go to the scalar loop below.
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, case_first), want_first),
                               _mm_cmpeq_epi8(_mm_or_si128(b, case_last), want_last));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (mask != 0) {
      // Each set mask bit is a start place where both end bytes match. The lowest bit is tried
      // first and then cleared, so the earliest match is returned.
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (equal_caseless(h + i + bit + 1, needle.data() + 1, inner)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  // Picks up where the SIMD loop stopped, or runs alone without SSE2, checking the whole needle at
  // each place.
  for (; i + m <= n; ++i)
    if (fold(static_cast<unsigned char>(h[i])) == first && equal_caseless(h + i, needle.data(), m))
      return i;
  return std::string_view::npos;
}

}  // namespace orvu::workspace
