/*
 * Parses absolute URLs into a Url, following the encode sets and host kinds of the URL standard,
 * and writes them back; percent and form coding helpers sit alongside. parse trims the input,
 * reads the scheme, and cuts off fragment and query. It then splits any authority into userinfo,
 * host and port and normalises the path. read_host turns a host into an IPv6, IPv4, domain or
 * opaque form, using ICU's UTS 46 mapping for domains. serialise and origin rebuild text from the
 * fields parse filled in.
 */
#include "core/url.hpp"

#include <unicode/uidna.h>

#include <vector>

#include "core/text.hpp"

namespace orvu::core::url {

using detail::ends_in_number;
using detail::parse_ipv4;
using detail::parse_ipv6;
using detail::serialise_ipv4;
using detail::serialise_ipv6;

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

constexpr char HEX[] = "0123456789ABCDEF";

void put_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 15]);
}

// The encode sets of the standard, each a superset of the C0 control set.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest, tested in order. Fragment is C0 plus space, '"', '<', '>' and '`'. Query is C0
// plus the same first four and '#'. SpecialQuery adds '\'' to Query. Path adds '?', '`', '{' and
// '}' to Query. Userinfo adds the final list to Path, so '@' in a name becomes %40.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == EncodeSet::Fragment) return c == '`';
  if (c == '#') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

std::string encode_set(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set))
      put_escape(out, c);
    else
      out.push_back(ch);
  }
  return out;
}

// --- domains --------------------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // "Example.COM" is only lower-cased to "example.com"; non-ASCII text or a punycode label goes to
  // ICU.
  if (ascii) {
    std::string low = ascii_lower(domain);
    // Only labels in punycode need ICU's checks; other ASCII is just lower-cased.
    if (!low.starts_with("xn--") && low.find(".xn--") == std::string::npos) return low;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The converter is opened once, on the first call that gets here, and shared by later calls. If
  // opening failed, every such domain is rejected. status is reset because it only carried the
  // opening result.
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Four bytes per input byte plus slack is a first guess. On U_BUFFER_OVERFLOW_ERROR, n holds the
  // needed length and the call is repeated with room for it.
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by browsers.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Any other error, such as a failed bidi or joiner check requested above, rejects the domain.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

bool read_host(std::string_view input, bool special, Url& u) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return false;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return false;
    u.host_kind = HostKind::Ipv6;
    u.ipv6 = *a;
    u.host = serialise_ipv6(*a);
    return true;
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return false;
    // Non-special hosts keep their text as typed, with no lower-casing or IDNA.
    u.host_kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    u.host = std::string(input);  // percent-encoding of non-ASCII does not matter here
    return true;
  }
  // Special hosts are percent-decoded first, so an escaped letter counts as that letter before
  // IDNA maps it.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return false;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return false;
  // A name that ends_in_number must parse as IPv4 or the whole URL fails; other names stay
  // domains.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    u.host_kind = HostKind::Ipv4;
    u.ipv4 = *v4;
    u.host = serialise_ipv4(*v4);
    return true;
  }
  u.host_kind = HostKind::Domain;
  u.host = *ascii;
  return true;
}

// --- paths ----------------------------------------------------------------------------------

bool single_dot(std::string_view s) {
  return s == "." || ascii_lower(s) == "%2e";
}
bool double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  if (in.empty()) return {};
  // Only one leading separator is removed, so "//x" keeps an empty first segment and stays "//x".
  if (in[0] == '/' || (special && in[0] == '\\')) in.remove_prefix(1);
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    bool end = i == in.size();
    bool sep = !end && (in[i] == '/' || (special && in[i] == '\\'));
    if (!end && !sep) continue;
    std::string_view buffer = in.substr(start, i - start);
    // ".." drops the previous segment but never goes past the root, and "." is dropped. At the
    // very end either one leaves an empty segment, so the trailing slash stays. "/a/b/../c" gives
    // "/a/c", and "/a/.." gives "/".
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (!sep) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (!sep) segments.emplace_back();
    } else {
      segments.push_back(encode_set(buffer, EncodeSet::Path));
    }
    if (end) break;
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  std::string_view s = text;

  // Input without a scheme fails: it needs a letter, then letters, digits, '+', '-' or '.', then a
  // colon.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') return std::nullopt;

  Url u;
  u.scheme = ascii_lower(s.substr(0, colon));
  u.special = is_special(u.scheme);
  std::string_view rest = s.substr(colon + 1);

  // The fragment and then the query end every other part, so they are cut off first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = encode_set(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query =
        encode_set(rest.substr(q + 1), u.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (u.special && c == '\\'); };
  bool has_authority = false;
  if (u.special && u.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) {
    // With no authority and no leading slash, the rest is an opaque path with only controls and
    // non-ASCII escaped, as in "mailto:a@b". A leading slash, as in "file:/tmp/x", makes it a
    // normal path.
    if (rest.empty() || !is_slash(rest.front())) {
      u.opaque_path = true;
      u.path = encode_set(rest, EncodeSet::C0);
    } else {
      u.path = parse_path(rest, u.special);
    }
    return u;
  }

  // The authority ends at the first slash, or backslash for special schemes; the rest is the path.
  size_t auth_end = 0;
  while (auth_end < rest.size() && !is_slash(rest[auth_end])) ++auth_end;
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = rest.substr(auth_end);

  // The last '@' splits off the userinfo, so "a@b@host" has the user name "a%40b". The first ':'
  // inside it starts the password. Userinfo with nothing after it fails.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto sep = userinfo.find(':');
    u.username = encode_set(userinfo.substr(0, sep), EncodeSet::Userinfo);
    if (sep != std::string_view::npos)
      u.password = encode_set(userinfo.substr(sep + 1), EncodeSet::Userinfo);
    if (authority.empty()) return std::nullopt;
  }

  // The host ends at the first colon outside brackets.
  size_t host_end = 0;
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  std::string_view host = authority.substr(0, host_end);
  if (host.empty() && u.special && u.scheme != "file") return std::nullopt;
  if (host_end < authority.size()) {
    std::string_view port = authority.substr(host_end + 1);
    if (host.empty()) return std::nullopt;
    // An empty port after the colon is allowed and leaves no port. The bound is checked at each
    // digit, so a long run cannot overflow value. Leading zeros pass, and "08080" gives 8080.
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      // A scheme without a default never compares equal, so every one of its ports is kept.
      if (default_port(u.scheme) != value) u.port = static_cast<std::uint16_t>(value);
    }
  }
  // file URLs read their host with the non-special rules, so no IDNA or IPv4 parsing.
  if (!read_host(host, u.special && u.scheme != "file", u)) return std::nullopt;
  if (u.scheme == "file" && u.host == "localhost") {
    u.host_kind = HostKind::Empty;
    u.host.clear();
  }
  u.path = parse_path(path, u.special);
  if (u.special && u.path.empty()) u.path.push_back('/');
  return u;
}

// A default port never appears, because parse stored none for it.
std::string origin(const Url& u) {
  std::string out = u.scheme;
  out += "://";
  out += u.host;
  if (u.port) {
    out += ':';
    out += std::to_string(*u.port);
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  Url u;
  // The host is read as for a special scheme, so brackets, percent-decoding, IDNA and IPv4 all
  // apply.
  if (!read_host(input, /*special=*/true, u)) return std::nullopt;
  return u.host;
}

std::string serialise(const Url& u, bool with_fragment) {
  std::string out = u.scheme + ":";
  if (u.has_host()) {
    out += "//";
    // Userinfo is written only when a name or password is set; an empty password also drops its
    // colon.
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) out += ':' + u.password;
      out += '@';
    }
    out += u.host;
    if (u.port) out += ':' + std::to_string(*u.port);
  } else if (!u.opaque_path && u.path.starts_with("//")) {
    out += "/.";  // so that the path is not read back as an authority
  }
  out += u.path;
  if (u.query) out += '?' + *u.query;
  if (with_fragment && u.fragment) out += '#' + *u.fragment;
  return out;
}

// --- percent coding ---------------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Lenient: a '%' without two hex digits after it is copied unchanged, so "%zz" and a final
    // "%4" survive. A negative hex_value counts as a non-hex character.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Strict: any '%' not followed by two hex digits fails the whole text.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Only ASCII letters, digits and the bytes in keep stay. Every other byte, each byte of a
    // multi-byte character included, is escaped.
    if (is_alpha(ch) || is_digit(ch) || keep.find(ch) != std::string_view::npos)
      out.push_back(ch);
    else
      put_escape(out, c);
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A space becomes '+', and only alphanumerics and "*-._" stay: "a b&c" gives "a+b%26c".
    if (ch == ' ')
      out.push_back('+');
    else
      out += percent_encode(std::string_view(&ch, 1), "*-._");
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  // '+' becomes a space before percent-decoding, so an escaped "%2B" still yields a literal '+':
  // "a+b%2B" gives "a b+".
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

}  // namespace orvu::core::url
