// IPv4 and IPv6 host parsing and serialisation after the WHATWG URL Standard: IPv4 in every
// number form a browser accepts (hex, octal, fewer than four parts), IPv6 with "::" and an
// embedded IPv4 tail.
#include <vector>

#include <fmt/format.h>

#include "core/url.hpp"

namespace orvu::core::url {

// Case-insensitive: "B" and "b" both give 11. The IPv4 radix check and the IPv6 piece reader both
// rely on -1 to stop at any other byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

namespace detail {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// --- IPv4 -----------------------------------------------------------------------------------

namespace {

// A number of the IPv4 rules: decimal, "0x" hexadecimal or "0" octal. A number too big for
// any address is still a number (the host ends in a number), but one that makes the address
// fail: the rules read it exactly, so it is never cut down to something that would pass.
struct Ipv4Number {
  std::uint64_t value = 0;
  bool too_big = false;
};

// The radix comes from the prefix: "0x1F" is 31, "017" is 15 and "17" is 17. A lone "0" stays
// decimal zero, and "0x" alone leaves no digits and gives 0. A digit not below the radix ("08",
// "0x1g") fails even after the value grew too big, so too_big only ever marks a well-formed
// number.
std::optional<Ipv4Number> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  Ipv4Number n;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Once too big, digits are still checked but no longer added. The value is at most 0xFFFFFFFF
    // before each step, so value * 16 + 15 stays inside 64 bits.
    if (n.too_big) continue;
    n.value = n.value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (n.value > 0xFFFFFFFFull) n.too_big = true;
  }
  return n;
}

}  // namespace

// Always returns at least one part: "" gives {""}, "a." gives {"a", ""} and "a..b" gives {"a", "",
// "b"}. The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is dropped, so "a.1." ends in "1"; an empty domain is never a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Plain decimal digits count even when ipv4_number would reject them as octal ("09"), so such a
  // host is judged numeric and then fails parse_ipv4. Otherwise a hex or octal form such as "0x1f"
  // counts.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Only one trailing empty part is dropped, so "1.2.3.4." is four parts; any other empty part, as
  // in "1..2", fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n || n->too_big) return std::nullopt;
    numbers.push_back(n->value);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // Every part but the last is one byte, and the last fills the bytes left, so its bound is 256^(5
  // - count): one part may use all 32 bits, four parts only 8.
  std::uint64_t limit = 1;
  for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// --- IPv6 -----------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Pieces never written stay zero, so "::" needs no filling: the pieces read after compress are
  // moved to the end and zeros remain behind them.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading colon must be "::"; piece and compress both become 1 and address[0] stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // A colon at the start of a piece is the second of a "::" whose first colon was consumed after
    // the previous piece. A second "::" fails, and piece skips one slot that the run always
    // covers.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read; a fifth is left at p, matches none of the cases below and
    // fails.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read began an IPv4 tail: p goes back to their start and four
    // decimal bytes are read. They need two pieces, so the tail may start no later than piece 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // No leading zeros: "01" fails while "0" alone passes, and each number must stay at most
          // 255.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The tail must end the input. Break skips storing value, because the tail has already
      // written its pieces.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece)],
                address[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    // best_len starts at 1, so a single zero piece is written as "0"; the strict comparison keeps
    // the first of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    // The piece before the run already wrote its ":", so only one more is added unless the run
    // starts the address. [1,0,0,0,0,0,0,2] gives "[1::2]", [1,0,0,0,0,0,0,0] gives "[1::]" and
    // all zeros give "[::]".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Lower-case hex without leading zeros, as "db8".
    out += fmt::format("{:x}", a[static_cast<size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

}  // namespace detail
}  // namespace orvu::core::url
