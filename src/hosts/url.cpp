/*
 * Parses a URL text into scheme, user name, password, host, port, path, query and fragment,
 * following the URL rules' handling of special schemes. parse_url strips tabs and line breaks,
 * reads the scheme and then cuts out the authority. For the special schemes listed below, it hands
 * the host to parse_host. That function reads a bracketed IPv6 address through inet_pton and
 * inet_ntop, or percent-decodes a domain, maps it to ASCII with ICU's UTS 46 converter and, when
 * it ends in a number, rewrites it as a dotted IPv4 address. Hosts of other schemes are kept as
 * typed, and nothing is shared between calls.
 */
#include "hosts/internal/url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "hosts/internal/text_ops.hpp"

namespace orvu::hosts::url {

namespace {

// The special schemes and their default ports; "file" has -1, which no parsed port can equal, so
// any port given with a file address is kept.
constexpr std::array<std::pair<std::string_view, int>, 6> SPECIAL_SCHEMES{
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// None marks a non-special scheme, which parse_url then requires to have "//" before its
// authority.
std::optional<int> special_default_port(std::string_view scheme) {
  for (const auto& [name, port] : SPECIAL_SCHEMES)
    if (name == scheme) return port;
  return std::nullopt;
}

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each "%" followed by two hex digits with that byte and copies everything else
// unchanged, a stray "%" included: "a%41%zz" becomes "aA%zz".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Applied to the ASCII form after the UTS 46 step: control bytes, DEL and the listed separators
// make the whole host invalid.
bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// Opens a UTS 46 converter per call. The first buffer, four bytes per input byte plus 64, is
// resized to the reported length plus one on overflow and tried once more. A second overflow gives
// none, and so does an empty result.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The URL rules' options: bidi and joiner checks, non-transitional, no STD3 rules.
  static const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                  UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  std::unique_ptr<UIDNA, IdnaDeleter> idna(uidna_openUTS46(options, &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Length and hyphen rules are not checked by the URL rules (CheckHyphens and
    // VerifyDnsLength are false there).
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any other error reported in info, such as a bidi or joiner failure, rejects the domain.
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Always returns at least one part: "a..b." gives "a", "", "b", "", and "" gives a single empty
// part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A number of the IPv4 rules: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // Worked: "0x1F" is 31, "017" is 15, "0x" and "0" are 0, and "09" fails because 9 is not an
  // octal digit.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // The cap checked below keeps the value near 2^40 at most before the next multiply by 16 or
    // less, so the 64-bit value cannot wrap.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid address
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." reads as four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

// Round-trips through inet_pton and inet_ntop so the result is the canonical text: "[0:0::1]"
// becomes "[::1]".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  const std::string text(inside);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, out, sizeof out) == nullptr) return std::nullopt;
  return "[" + std::string(out) + "]";
}

}  // namespace

// A host starting with "[" must end with "]" and be IPv6. Any other host is percent-decoded before
// the UTS 46 step, so a "%2E" becomes a label dot.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  // A host ending in a number must be a valid IPv4 address; otherwise the whole host fails rather
  // than being kept as a domain.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Gives none for a missing or malformed scheme, a non-special scheme without "//", a special
// scheme with an empty host, a host that fails parse_host, or a port that is not all digits or
// exceeds 65535.
std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Tabs and line breaks anywhere are dropped, as the rules do before parsing.
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view rest = input;

  ParsedUrl url;
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(rest[0])) return std::nullopt;
  for (char c : rest.substr(0, colon))
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  url.scheme = text::ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const auto default_port = special_default_port(url.scheme);
  const bool special = default_port.has_value();

  // Special schemes accept any run of slashes and backslashes, even none, so "https:h" and
  // "https:/\h" both reach the authority "h".
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;  // an address without an authority is none of a server
  }

  const std::string_view ends = special ? "/\\?#" : "/?#";
  const size_t authority_end = rest.find_first_of(ends);
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" ends the user information, so "a@b@host" has the user "a@b"; the password starts
  // after its first ":".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t split = info.find(':');
    url.username = std::string(info.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(info.substr(split + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // The port colon is sought after the last "]" so the colons inside an IPv6 address are skipped:
  // "[::1]:8080" splits into "[::1]" and "8080".
  const size_t bracket = authority.rfind(']');
  const size_t port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  // A non-special scheme may have an empty host, which leaves host unset; a non-empty host of such
  // a scheme is never decoded or converted.
  if (host_text.empty()) {
    if (special) return std::nullopt;
  } else if (special) {
    url.host = parse_host(host_text);
    if (!url.host) return std::nullopt;
  } else {
    url.host = std::string(host_text);
  }
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (!default_port || static_cast<int>(port) != *default_port)
      url.port = static_cast<std::uint16_t>(port);
  }

  // The fragment is cut first so a "?" inside it stays there. What remains before "?" is the path,
  // possibly empty, with any backslashes kept.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace orvu::hosts::url
