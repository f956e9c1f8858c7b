// The HTTP client of the git hosts: libcurl over https only, with the user agent every host
// client shares, a total time-out per request, a cap on the answer's size, and the authorities of
// the host settings (the system's store unless a test names its own bundle).
//
// Redirects: every host request carries a token, a refresh token or a device code, so a client
// follows a redirect only to the same origin over https (or none at all); an answer that points
// elsewhere reaches the caller as the 3xx it is.
//
// Thread safety: a client is immutable after construction and may be shared between threads;
// send() blocks its thread until the answer is read or the time-out passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::hosts {

inline constexpr const char* HOST_USER_AGENT = "Orvu";
inline constexpr std::chrono::milliseconds HOST_TIMEOUT{20'000};
// Host answers are small JSON; a longer one is refused rather than held in memory.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;

enum class Redirects { None, SameOrigin };

struct HttpClientOptions {
  std::chrono::milliseconds timeout = HOST_TIMEOUT;
  Redirects redirects = Redirects::SameOrigin;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as application/x-www-form-urlencoded when present.
  std::optional<std::string> form;
  // Sent as application/json when present (and no form is).
  std::optional<std::string> json;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;

  const std::string* header(std::string_view lower_name) const;
};

// The request was not sent or its answer not received; what() is the client's error text, which
// never holds a header or a body.
class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  // AppError(Other, "HTTP client: {}") when the client cannot be set up.
  explicit HttpClient(HttpClientOptions options = {});
  HttpResponse send(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
  std::optional<std::string> ca_bundle_;
};

// The standard host client: 20 s, same-origin redirects.
HttpClient host_http_client();

// "a=1&b=x+y": application/x-www-form-urlencoded, in the given order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// A host's answer read as JSON (a repeated key keeps its first value, nesting limited as for
// everything read from outside); none with the reader's error text otherwise.
struct AnswerJson {
  std::optional<nlohmann::json> value;
  std::string error;
};
AnswerJson read_answer_json(std::string_view body);
// The answer as JSON, or JSON null when it is not JSON.
nlohmann::json answer_json_or_null(std::string_view body);

}  // namespace orvu::hosts
