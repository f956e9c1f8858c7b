// The own-model requests' use of the HTTP transport: a connect time-out of 10 s, a read
// time-out that bounds the wait for the head and every wait for more of the body (never the
// exchange as a whole), no redirects, no proxy for this computer, the system's certificate
// store, and a cap on the answers read whole. An exchange can be cancelled from another thread
// at any wait.
//
// Thread safety: an Exchange belongs to one thread. CancelSignal::fire() may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/http.hpp"
#include "ownmodel/requests.hpp"

namespace orvu::ownmodel {

// The read time-outs of the streaming command and of the listing and probes.
std::chrono::milliseconds stream_read_timeout();  // 600 s
std::chrono::milliseconds probe_read_timeout();   // 20 s
// Shorter time-outs for tests; none restores the real ones.
void set_read_timeouts_for_testing(std::optional<std::chrono::milliseconds> stream,
                                   std::optional<std::chrono::milliseconds> probe);

// A model list or a server's properties are small; a longer answer is not read on.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type: application/json
  std::optional<std::string> authorization;
};

// Adds "Authorization: Bearer <key>".
void bearer_auth(HttpRequest& request, std::string_view key);

using core::http::BodyEnd;
using core::http::Cancelled;
using core::http::CancelSignal;
using core::http::Piece;
using Client = core::http::Policy;

// The policy of every request to the server at base_url.
Client own_model_http_client(std::string_view base_url, std::chrono::milliseconds read_timeout);

struct Head {
  std::uint16_t status = 0;
};

// One request. Dropping it mid-way closes its connection.
class Exchange {
 public:
  Exchange(const Client& client, const HttpRequest& request,
           std::shared_ptr<CancelSignal> cancel = nullptr);

  using HeadOutcome = std::variant<Head, Cancelled, RequestError>;
  using BodyOutcome = std::variant<Piece, BodyEnd, Cancelled, RequestError>;

  // Waits for the response head (the final one, after any 1xx).
  HeadOutcome wait_head();
  // After a head: the next bytes of the body as they arrive, or how the body ended.
  BodyOutcome next_piece();

 private:
  std::optional<RequestError> setup_error_;
  std::optional<core::http::Transfer> transfer_;
};

// A whole exchange: the status and, for 2xx answers when wanted, the body (none when reading
// it failed or it is longer than MAX_ANSWER_BYTES).
struct Answer {
  std::uint16_t status = 0;
  std::optional<std::string> body;
};
std::variant<Answer, RequestError> fetch(const Client& client, const HttpRequest& request,
                                         bool read_body);

inline bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace orvu::ownmodel
