// The few address operations the hidden windows need: splitting an address into scheme, host,
// path and query as the web view writes them, reading form-encoded query values, and the two
// encodings the pages use (encodeURIComponent's set, and form encoding).
//
// Thread safety: stateless functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::sandbox::internal {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user info and port; empty when there is none
  std::string path;    // still percent-encoded
  std::string query;   // without "?"
  bool has_authority = false;
};

UrlParts split_url(std::string_view url);

// The value of the first (or last) pair named key, form-decoded ("+" a blank, percent escapes;
// an invalid escape stays as written; invalid UTF-8 replaced).
std::optional<std::string> first_query_value(std::string_view query, std::string_view key);
std::optional<std::string> last_query_value(std::string_view query, std::string_view key);

// Letters, digits and - _ . ! ~ * ' ( ) stay; every other byte becomes %XX (upper case).
std::string encode_uri_component(std::string_view text);
// application/x-www-form-urlencoded: a blank as "+", letters, digits and * - . _ stay.
std::string form_encode(std::string_view text);

}  // namespace orvu::sandbox::internal
