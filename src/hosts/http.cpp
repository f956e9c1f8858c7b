/*
 * Sends host requests over libcurl with https only and no automatic redirects, then follows 3xx
 * answers itself, hop by hop, only while the next address has the same scheme, host and port and
 * is https. Each hop rebuilds the outgoing request from the current HttpRequest, so headers,
 * including the token, travel only to that one origin. Alongside sit the form-body encoder and the
 * lenient JSON reading of answers, whose error text is cut short before it can quote the body.
 */
#include "hosts/http.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json_strict.hpp"
#include "core/url.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"

namespace orvu::hosts {

namespace {

// Hops 0 to 9 may each be followed; the answer of hop 10 is returned as the 3xx it is, so at most
// 11 requests are sent.
constexpr int MAX_REDIRECTS = 10;

struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// The port is compared as 0 when the address gives none.
std::optional<Origin> origin_of(const std::string& address) {
  auto u = core::url::parse(address);
  if (!u || !u->has_host()) return std::nullopt;
  std::uint16_t port = u->port.value_or(0);
  return Origin{u->scheme, u->host, port};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Keys are stored in lower case, so a mixed-case name never matches.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

// The bundle is checked once, up front; the error_code form of is_regular_file turns a missing or
// unreadable path into false rather than an exception.
HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  if (auto bundle = host_settings().ca_bundle) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*bundle, ec))
      throw AppError::other(
          fmt::format(texts::HTTP_CLIENT, fmt::format(texts::HTTP_NO_CA_BUNDLE, bundle->string())));
    ca_bundle_ = bundle->string();
  }
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // NOTE: libcurl follows no redirect here: the token, refresh token or device code of a
  // request would travel with it. Redirects are followed below, to the same origin only.
  core::http::Policy policy;
  policy.protocols = "https";
  policy.redirects = core::http::Redirects::None;
  policy.total_timeout = options_.timeout;
  policy.max_body = MAX_ANSWER_BYTES;
  policy.ca_bundle = ca_bundle_;
  policy.user_agent = HOST_USER_AGENT;

  // A copy, because a redirect rewrites the address, method and body.
  HttpRequest current = request;
  for (int hop = 0;; ++hop) {
    core::http::Request out{current.method, current.url, current.headers, std::nullopt};
    if (current.form) {
      out.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      out.body = *current.form;
    } else if (current.json) {
      out.headers.emplace_back("Content-Type", "application/json");
      out.body = *current.json;
    }
    auto outcome = core::http::exchange(policy, out);
    if (auto* failure = std::get_if<core::http::Failure>(&outcome)) {
      // Reported in MiB: 8 * 1024 * 1024 >> 20 gives 8.
      if (failure->kind == core::http::Failure::Kind::TooLarge)
        throw HttpFailure(fmt::format(texts::HTTP_TOO_LARGE, MAX_ANSWER_BYTES >> 20));
      throw HttpFailure(failure->texts.empty() ? std::string(texts::HTTP_CANNOT_START)
                                               : failure->texts.front());
    }
    auto& answer = std::get<core::http::Response>(outcome);
    HttpResponse response{answer.status, std::move(answer.body), std::move(answer.headers)};
    if (options_.redirects == Redirects::None || !is_redirect(response.status) ||
        hop >= MAX_REDIRECTS)
      return response;
    const std::string* location = response.header("location");
    if (location == nullptr) return response;
    auto base = core::url::parse(current.url);
    // A relative Location is read against the address it came from.
    std::string next = *location;
    // Only a Location that does not parse on its own is joined. For a base path "/a/b/c" and
    // Location "d", the path's directory "/a/b/" is kept, giving origin + "/a/b/d"; a path without
    // "/" makes rfind give npos, so npos + 1 wraps to 0 and nothing is kept.
    if (base && !core::url::parse(next)) {
      if (next.starts_with("//"))
        next = base->scheme + ":" + next;
      else if (next.starts_with("/"))
        next = core::url::origin(*base) + next;
      else
        next = core::url::origin(*base) + base->path.substr(0, base->path.rfind('/') + 1) + next;
    }
    const auto from = origin_of(current.url);
    const auto to = origin_of(next);
    // A redirect to another host, port or scheme, or one that cannot be parsed, ends the loop, and
    // the caller receives the 3xx.
    if (!from || !to || !(*from == *to) || to->scheme != "https") return response;
    current.url = next;
    // A 303 always, and a 301 or 302 after POST, continue as GET without a body; 307 and 308 keep
    // the method and body.
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.form.reset();
      current.json.reset();
    }
  }
}

HttpClient host_http_client() {
  return HttpClient(HttpClientOptions{});
}

// An empty list gives an empty body; "&" goes only between pairs.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += core::url::form_encode(name) + "=" + core::url::form_encode(value);
  }
  return body;
}

AnswerJson read_answer_json(std::string_view body) {
  AnswerJson out;
  try {
    // Hosts' answers are read leniently: a repeated key keeps its first value.
    out.value = std::move(json::parse_reporting_duplicates(body).value);
  } catch (const AppError& e) {
    out.error = e.detail();
    // NOTE: the reader quotes what it read last, which in a token answer may be the token.
    if (auto pos = out.error.find("; last read:"); pos != std::string::npos) out.error.resize(pos);
  }
  return out;
}

nlohmann::json answer_json_or_null(std::string_view body) {
  auto read = read_answer_json(body);
  // The reader's error text is discarded here.
  return read.value ? std::move(*read.value) : nlohmann::json();
}

}  // namespace orvu::hosts
