// The HTTP client of the own-model requests, on libcurl: a fresh client per command, a connect
// time-out of 10 s, a read time-out that bounds the wait for the head and every wait for more of
// the body (never the exchange as a whole), no redirects, no proxy for this computer, the
// system's certificate store. An exchange can be cancelled from another thread at any wait.
//
// Thread safety: a Client and its Exchange belong to one thread. CancelSignal::fire() may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ownmodel/requests.hpp"

namespace orvu::ownmodel {

// The read time-outs of the streaming command and of the listing and probes.
std::chrono::milliseconds stream_read_timeout();  // 600 s
std::chrono::milliseconds probe_read_timeout();   // 20 s
// Shorter time-outs for tests; none restores the real ones.
void set_read_timeouts_for_testing(std::optional<std::chrono::milliseconds> stream,
                                   std::optional<std::chrono::milliseconds> probe);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type: application/json
  std::optional<std::string> authorization;
};

// Adds "Authorization: Bearer <key>".
void bearer_auth(HttpRequest& request, std::string_view key);

// Fired once; an exchange sees it at its next wait, however long ago it was fired.
class CancelSignal {
 public:
  void fire();
  bool fired() const;

 private:
  friend class Exchange;
  void bind(void* multi);  // the CURLM waiting, or nullptr
  mutable std::mutex mutex_;
  bool fired_ = false;
  void* waiter_ = nullptr;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  ~Client();

 private:
  friend Client own_model_http_client(std::string_view base_url,
                                      std::chrono::milliseconds read_timeout);
  friend class Exchange;
  Client() = default;
  void* easy_ = nullptr;   // CURL
  void* multi_ = nullptr;  // CURLM
  std::chrono::milliseconds read_timeout_{0};
};

// Throws AppError(Http) when the client cannot be set up.
Client own_model_http_client(std::string_view base_url, std::chrono::milliseconds read_timeout);

struct Head {
  std::uint16_t status = 0;
};
struct Piece {
  std::string bytes;
};
struct BodyEnd {};
struct Cancelled {};

// One request on a client. Dropping it mid-way closes its connection.
class Exchange {
 public:
  Exchange(Client& client, const HttpRequest& request,
           std::shared_ptr<CancelSignal> cancel = nullptr);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  using HeadOutcome = std::variant<Head, Cancelled, RequestError>;
  using BodyOutcome = std::variant<Piece, BodyEnd, Cancelled, RequestError>;

  // Waits for the response head (the final one, after any 1xx).
  HeadOutcome wait_head();
  // After a head: the next bytes of the body as they arrive, or how the body ended.
  BodyOutcome next_piece();

 private:
  enum class Wait { Ready, Cancelled, TimedOut };
  Wait pump(std::chrono::steady_clock::time_point deadline);
  RequestError finished_error() const;
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

  Client& client_;
  std::shared_ptr<CancelSignal> cancel_;
  void* headers_ = nullptr;  // curl_slist
  std::string error_buffer_;
  std::string pending_;
  std::optional<std::uint16_t> status_;
  bool done_ = false;
  std::uint64_t events_ = 0;  // callbacks and completions seen, to tell progress from idling
  int result_ = 0;            // CURLcode once done
  std::chrono::steady_clock::time_point last_data_;
  std::optional<RequestError> setup_error_;
};

// A whole exchange: the status and, for 2xx answers when wanted, the body (none when reading
// it failed).
struct Answer {
  std::uint16_t status = 0;
  std::optional<std::string> body;
};
std::variant<Answer, RequestError> fetch(Client& client, const HttpRequest& request,
                                         bool read_body);

inline bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace orvu::ownmodel
