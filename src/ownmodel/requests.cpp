/*
 * Applies the address, key and error-wording rules shared by own-model requests, each function
 * parsing the base address again with the WHATWG-style parser. normalize_base_url throws on a bad
 * address, while is_local_host, check_key_transport and server_display_name accept one that fails
 * to parse. Error bodies and transport texts are lower-cased in ASCII and searched for fixed
 * phrases, so matching ignores case only for ASCII letters.
 */
#include "ownmodel/requests.hpp"

#include <array>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "ownmodel/texts.hpp"

namespace orvu::ownmodel {

namespace url = core::url;

namespace {

// Error bodies that name these phrases mean the server cannot take tool definitions...
constexpr std::array<std::string_view, 8> TOOL_PHRASES = {
    "does not support tools",        "tool choice requires",
    "enable-auto-tool-choice",       "tool-call-parser",
    "tools param requires",          "--jinja",
    "tool calling is not supported", "function calling is not supported"};

// ...and these that the conversation no longer fits the model's context.
constexpr std::array<std::string_view, 13> CONTEXT_PHRASES = {
    "context length",   "context_length",  "context window",     "contextwindow",
    "context size",     "maximum context", "max_model_len",      "exceed_context",
    "max_new_tokens",   "too many tokens", "prompt is too long", "input is too long",
    "reduce the length"};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// The helpers trim before parsing, so an untrimmed address yields the same host as its normalised
// form.
std::optional<url::Url> parse_trimmed(std::string_view base_url) {
  return url::parse(core::trim_unicode_space(base_url));
}

std::string with_name(fmt::format_string<std::string_view> text, std::string_view name) {
  return fmt::vformat(text, fmt::make_format_args(name));
}

}  // namespace

std::string normalize_base_url(std::string_view text) {
  std::string_view trimmed = core::trim_unicode_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto u = url::parse(trimmed);
  if (!u) throw AppError::other(std::string(ADDRESS_UNUSABLE));
  if (u->scheme != "http" && u->scheme != "https")
    throw AppError::other(std::string(ADDRESS_SCHEME));
  if (!u->has_host()) throw AppError::other(std::string(ADDRESS_NO_HOST));
  if (!u->username.empty() || !u->password.empty())
    throw AppError::other(std::string(ADDRESS_CREDENTIALS));
  if (u->query || u->fragment) throw AppError::other(std::string(ADDRESS_QUERY));
  return std::string(trimmed);
}

bool is_local_host(std::string_view base_url) {
  auto u = parse_trimmed(base_url);
  if (!u || !u->has_host()) return false;
  switch (u->host_kind) {
    case url::HostKind::Ipv4:
      return (u->ipv4 >> 24) == 127;
    case url::HostKind::Ipv6: {
      const auto& a = u->ipv6;
      bool zeros5 = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
      if (zeros5 && a[5] == 0 && a[6] == 0 && a[7] == 1) return true;  // ::1
      return zeros5 && a[5] == 0xFFFF && (a[6] >> 8) == 127;           // ::ffff:127.x.x.x
    }
    default:
      // Domain, empty and opaque hosts count as local only when they spell localhost in any ASCII
      // case.
      return core::ascii_lower(u->host) == "localhost";
  }
}

void check_key_transport(std::string_view base_url, bool has_key) {
  auto u = parse_trimmed(base_url);
  // https allows any key before the key or host is looked at. Only a key sent over http to a
  // non-local host throws.
  if (u && u->scheme == "https") return;
  if (!has_key) return;
  if (is_local_host(base_url)) return;
  throw AppError::other(std::string(KEY_OVER_HTTP));
}

std::string server_display_name(std::string_view base_url) {
  auto u = parse_trimmed(base_url);
  if (!u || !u->has_host()) return std::string(UNKNOWN_SERVER);
  std::string name = u->host;
  if (u->port) {
    name += ':';
    name += std::to_string(*u->port);
  }
  return name;
}

std::string classify_request_error(std::string_view display_name, const RequestError& error) {
  for (const auto& text : error.texts) {
    std::string low = core::ascii_lower(text);
    // Certificate wording is checked before the error kind, because a TLS failure may arrive as
    // either a Connect or a Lost error. A match in any one of the texts is enough.
    if (low.find("certificate") != std::string::npos ||
        low.find("unknownissuer") != std::string::npos ||
        low.find("invalid peer") != std::string::npos)
      return with_name(UNTRUSTED_CERTIFICATE, display_name);
  }
  switch (error.kind) {
    case RequestError::Kind::Timeout:
      return with_name(NO_ANSWER_IN_TIME, display_name);
    case RequestError::Kind::Connect:
      return with_name(COULD_NOT_REACH, display_name);
    case RequestError::Kind::Lost:
      break;
  }
  return with_name(LOST_CONNECTION, display_name);
}

RefusalCause refusal_cause(std::uint16_t status, std::string_view body_text) {
  // Only 4xx and 5xx statuses can carry a cause.
  if (status < 400 || status > 599) return RefusalCause::None;
  std::string body = core::ascii_lower(body_text);
  // Tool phrases are checked for 5xx statuses too, and before the context phrases, so a body
  // naming both reads as NoTools.
  if (contains_any(body, TOOL_PHRASES)) return RefusalCause::NoTools;
  if (status >= 500) return RefusalCause::None;
  // 413 reads as ContextFull whatever the body says.
  if (status == 413) return RefusalCause::ContextFull;
  if (contains_any(body, CONTEXT_PHRASES)) return RefusalCause::ContextFull;
  return RefusalCause::None;
}

std::optional<std::string_view> refusal_cause_text(RefusalCause cause) {
  switch (cause) {
    case RefusalCause::ContextFull:
      return "context_full";
    case RefusalCause::NoTools:
      return "no_tools";
    case RefusalCause::None:
      break;
  }
  return std::nullopt;
}

}  // namespace orvu::ownmodel
