// A URL parser after the WHATWG URL rules, as far as the GitLab address check needs one: scheme,
// user information, host (international names to ASCII with ICU's UTS 46, IPv4 numbers in any
// of their forms, IPv6 in brackets), port (the scheme's default dropped), path, query, fragment.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::hosts::url {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: ASCII, lower case
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;                   // as written, from the first "/" on
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// None where the rules report a failure.
std::optional<ParsedUrl> parse_url(std::string_view input);

// The host parser alone, for a special scheme: none on failure.
std::optional<std::string> parse_host(std::string_view input);

}  // namespace orvu::hosts::url
