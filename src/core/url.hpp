// The one URL reader of the program, after the WHATWG URL Standard: scheme, credentials, host
// (domains through UTS #46, IPv4 in all its number forms, IPv6), port, path with its dot
// segments, query and fragment, and the serialisation of the result. Browsers and servers agree
// on these readings, so an address typed by hand means here what it means there; the HTTP
// transport sends the serialisation, so the address a rule checked is the address that is used.
// Also the percent codings the program uses.
//
// Thread safety: stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::core::url {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;  // lower case
  bool special = false;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: lower-case ASCII domain, dotted IPv4, bracketed IPv6
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // serialised
  bool opaque_path = false;             // "mailto:x": the path is all there is
  std::optional<std::string> query;     // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"

  bool has_host() const { return host_kind != HostKind::None; }
};

// None when the text is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// The host parser of a special scheme alone ("Host", "0x7f.1", "[::1]"): none on failure.
std::optional<std::string> parse_host(std::string_view input);

// "scheme://host[:port]".
std::string origin(const Url& u);

// The whole address as the standard writes it; the fragment is left out on request (it is
// never sent to a server).
std::string serialise(const Url& u, bool with_fragment = true);

// --- percent coding ---------------------------------------------------------------------------

int hex_value(char c);  // -1 for a character that is not a hex digit

// "%41" becomes "A"; an escape that is not two hex digits stays as written.
std::string percent_decode(std::string_view text);
// None when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);
// ASCII letters, digits and the bytes of keep stay; every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view text, std::string_view keep);
// application/x-www-form-urlencoded: a blank as "+", letters, digits and * - . _ stay.
std::string form_encode(std::string_view text);
// "+" a blank, then percent escapes as percent_decode; the bytes as decoded.
std::string form_decode(std::string_view text);

namespace detail {
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
bool ends_in_number(std::string_view domain);
std::string serialise_ipv4(std::uint32_t address);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address);  // in brackets
}  // namespace detail

}  // namespace orvu::core::url
