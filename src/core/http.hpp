// The one HTTP transport of the program, on libcurl. Each use states its rules once, as a
// Policy value: the schemes it may use, whether redirects are followed (only ever to https),
// its time-outs, the cap on a body read whole, the certificate store, the user agent and the
// proxy. Two calls: a whole exchange, and a Transfer that hands over the head and then the body
// piece by piece as it arrives, which another thread can cancel at any wait.
//
// Every address is read by the URL reader of core/url.hpp and libcurl is handed that reader's
// serialisation: the address a client's rule checked is the address that is used, whatever
// libcurl would have made of the text as typed. An address the reader refuses is not sent.
//
// Thread safety: init_http_globally() once on the main thread before any worker starts. A
// Transfer belongs to one thread; CancelSignal::fire() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvu::core {

// libcurl's global state; the program's start-up chain calls it first of all.
void init_http_globally();

}  // namespace orvu::core

namespace orvu::core::http {

enum class Redirects {
  None,       // a 3xx answer reaches the caller as it is
  HttpsOnly,  // followed, up to max_redirects, and only to https addresses
};

struct Policy {
  std::string protocols = "https";  // as libcurl names them: "https" or "http,https"
  Redirects redirects = Redirects::None;
  long max_redirects = 10;
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  std::chrono::milliseconds total_timeout{0};    // the whole exchange; 0: none
  std::chrono::milliseconds read_timeout{0};  // the longest wait for a head or more body; 0: none
  std::size_t max_body = 0;                   // a longer body read whole fails; 0: no cap
  std::optional<std::string> ca_bundle;       // none: the system's store
  std::string user_agent;                     // empty: none is sent
  bool direct = false;                        // true: no proxy, whatever the environment names
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // its Content-Type goes in the headers
};

// The request was not sent or its answer not received whole. The texts (the most precise
// first) never hold a header or a body.
struct Failure {
  enum class Kind { Setup, Timeout, Connect, Lost, TooLarge };
  Kind kind = Kind::Lost;
  std::vector<std::string> texts;
};

using Headers = std::map<std::string, std::string>;  // names in lower case; the last value kept

struct Head {
  long status = 0;
  Headers headers;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  const std::string* header(std::string_view lower_name) const;
};

struct Piece {
  std::string bytes;
};
struct BodyEnd {};
struct Cancelled {};

// Fired once; a transfer sees it at its next wait, however long ago it was fired.
class CancelSignal {
 public:
  void fire();
  bool fired() const;

 private:
  friend class Transfer;
  void bind(void* multi);  // the CURLM waiting, or nullptr
  mutable std::mutex mutex_;
  bool fired_ = false;
  void* waiter_ = nullptr;
};

// One request. Dropping it mid-way closes its connection. The body is read only as fast as
// next_piece() is called: a slow reader slows the server, it never fills memory.
class Transfer {
 public:
  Transfer(const Policy& policy, const Request& request,
           std::shared_ptr<CancelSignal> cancel = nullptr);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  using HeadOutcome = std::variant<Head, Cancelled, Failure>;
  using BodyOutcome = std::variant<Piece, BodyEnd, Cancelled, Failure>;

  // The final head (after any 1xx and any redirect followed).
  HeadOutcome wait_head();
  // After a head: the next bytes of the body as they arrive, or how the body ended.
  BodyOutcome next_piece();
  // The status of the last head seen, a redirect's included; 0 before any.
  long last_status() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A whole exchange: the head and the body (capped by the policy).
std::variant<Response, Failure> exchange(const Policy& policy, const Request& request);

}  // namespace orvu::core::http
