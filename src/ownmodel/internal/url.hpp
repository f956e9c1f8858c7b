// A URL parser after the WHATWG URL Standard, as far as the own-model address rules need it:
// scheme, credentials, host (domain through UTS #46, IPv4 in all its number forms, IPv6), port,
// path with its dot segments, and whether a query or fragment is present. Browsers and the
// user's server agree on these readings, so a hand-typed address means here what it means there.
//
// Thread safety: stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::ownmodel::url {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;  // lower case
  bool special = false;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: lower-case domain, dotted IPv4, bracketed IPv6
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::string username;
  std::string password;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised
  bool has_query = false;
  bool has_fragment = false;

  bool has_host() const { return host_kind != HostKind::None; }
};

// None when the text is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// "scheme://host[:port]" for http(s) addresses.
std::string origin(const Url& u);

namespace detail {
int hex_value(char c);  // -1 for a character that is not a hex digit
std::vector<std::string_view> split_dots(std::string_view s);
bool ends_in_number(std::string_view domain);
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::string serialise_ipv4(std::uint32_t address);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address);  // in brackets
}  // namespace detail

}  // namespace orvu::ownmodel::url
