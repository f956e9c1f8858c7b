/*
 * Splits URLs into scheme, host, path and query, and reads or writes form-encoded query values.
 * split_url cuts the parts by hand without validating them. first_query_value and last_query_value
 * walk the '&'-separated pairs through each_pair and compare form-decoded keys, so an encoded key
 * such as a%5Fb matches a_b. Decoded bytes pass through core::utf8_lossy before they are compared
 * or returned.
 */
#include "sandbox/internal/url.hpp"

#include "core/text.hpp"
#include "core/url.hpp"

namespace orvu::sandbox::internal {

namespace {

std::string form_decode(std::string_view text) {
  return core::utf8_lossy(core::url::form_decode(text));
}

template <class Visit>
void each_pair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, from '&&' or a trailing '&', are skipped. A pair without '=' yields an empty
    // value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The visitor returns false to stop the walk early.
    if (!visit(key, value)) return;
  }
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  size_t colon = url.find(':');
  // There is no scheme when there is no colon, or when a '/', '?' or '#' comes first, as in
  // 'a/b:c'. In that case parts is returned as constructed.
  if (colon == std::string_view::npos || url.find_first_of("/?#") < colon) return parts;
  parts.scheme = core::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User info ends at the last '@', so 'u@x@host:80' leaves 'host:80'.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    // A bracketed IPv6 host keeps its brackets, and a port after ']' is dropped. With no ']', npos
    // + 1 wraps to 0 and the host is empty.
    if (authority.starts_with('[')) {
      authority = authority.substr(0, authority.find(']') + 1);
    } else if (size_t port = authority.find(':'); port != std::string_view::npos) {
      authority = authority.substr(0, port);
    }
    parts.host = core::ascii_lower(authority);
  }
  // The fragment is cut before the query is sought, so a '?' inside the fragment never starts a
  // query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  return parts;
}

std::optional<std::string> first_query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  each_pair(query, [&](std::string_view k, std::string_view v) {
    if (form_decode(k) != key) return true;
    found = form_decode(v);
    return false;
  });
  return found;
}

std::optional<std::string> last_query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  std::string_view last;
  each_pair(query, [&](std::string_view k, std::string_view v) {
    if (form_decode(k) == key) {
      last = v;
      // emplace marks a match even when the value is empty. Only the raw text of the last match is
      // kept, and it is decoded once afterwards.
      found.emplace();
    }
    return true;
  });
  if (found) found = form_decode(last);
  return found;
}

std::string encode_uri_component(std::string_view text) {
  // Besides alphanumerics, these are the characters JavaScript's encodeURIComponent leaves
  // unescaped.
  return core::url::percent_encode(text, "-_.!~*'()");
}

std::string form_encode(std::string_view text) {
  return core::url::form_encode(text);
}

}  // namespace orvu::sandbox::internal
