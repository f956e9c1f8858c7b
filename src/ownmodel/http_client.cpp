/*
 * Turns own-model requests into transport requests under one fixed policy, and maps the
 * transport's outcomes onto the three RequestError kinds. own_model_http_client builds the policy.
 * An Exchange checks the key, builds the request and starts the transfer in its constructor;
 * wait_head is called first, then next_piece until the body ends. fetch drives one Exchange to a
 * whole answer whose body is capped. The read time-outs come from constants unless a test override
 * is set, held in atomics shared by all threads.
 */
#include "ownmodel/http_client.hpp"

#include <atomic>
#include <utility>

namespace orvu::ownmodel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds STREAM_READ_TIMEOUT = std::chrono::seconds(600);
constexpr milliseconds PROBE_READ_TIMEOUT = std::chrono::seconds(20);
constexpr milliseconds CONNECT_TIMEOUT{10'000};

// -1 means no override. Any value of 0 or more replaces the constant, so an override of 0 is a
// real zero time-out.
std::atomic<long long> stream_timeout_override{-1};
std::atomic<long long> probe_timeout_override{-1};

// Header values may hold visible text, spaces and tabs; anything else could end the header early.
bool is_header_safe(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Only control characters other than tab, and DEL, are refused. Bytes from 0x80 up pass, so
    // UTF-8 text in a key is allowed.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Timeout and Connect keep their kind, and every other transport failure reads as Lost. The
// failure's texts move over unchanged so classify_request_error can match certificate wording in
// them later.
RequestError request_error(core::http::Failure failure) {
  using K = core::http::Failure::Kind;
  RequestError error;
  error.texts = std::move(failure.texts);
  switch (failure.kind) {
    case K::Timeout:
      error.kind = RequestError::Kind::Timeout;
      break;
    case K::Connect:
      error.kind = RequestError::Kind::Connect;
      break;
    case K::Setup:
    case K::Lost:
    case K::TooLarge:
      error.kind = RequestError::Kind::Lost;
      break;
  }
  return error;
}

}  // namespace

milliseconds stream_read_timeout() {
  long long v = stream_timeout_override.load();
  return v >= 0 ? milliseconds(v) : STREAM_READ_TIMEOUT;
}

milliseconds probe_read_timeout() {
  long long v = probe_timeout_override.load();
  return v >= 0 ? milliseconds(v) : PROBE_READ_TIMEOUT;
}

void set_read_timeouts_for_testing(std::optional<milliseconds> stream,
                                   std::optional<milliseconds> probe) {
  // An empty optional stores -1, which the getters read as "use the constant".
  stream_timeout_override = stream ? stream->count() : -1;
  probe_timeout_override = probe ? probe->count() : -1;
}

void bearer_auth(HttpRequest& request, std::string_view key) {
  request.authorization = "Bearer " + std::string(key);
}

Client own_model_http_client(std::string_view base_url, milliseconds read_timeout) {
  core::http::Policy policy;
  policy.protocols = "http,https";
  policy.redirects = core::http::Redirects::None;
  policy.connect_timeout = CONNECT_TIMEOUT;
  policy.read_timeout = read_timeout;
  policy.max_body = MAX_ANSWER_BYTES;
  // This computer is reached directly, whatever proxy the environment names.
  policy.direct = is_local_host(base_url);
  return policy;
}

Exchange::Exchange(const Client& client, const HttpRequest& request,
                   std::shared_ptr<CancelSignal> cancel) {
  // A bad key is recorded rather than thrown. No transfer is started, and both wait_head and
  // next_piece return this error in its place.
  if (request.authorization && !is_header_safe(*request.authorization)) {
    setup_error_ = RequestError{RequestError::Kind::Lost,
                                {"the key holds characters that cannot be sent in a header"}};
    return;
  }
  core::http::Request out;
  // The method is chosen only by whether a JSON body is present: POST with one, GET without.
  out.method = request.json_body ? "POST" : "GET";
  out.url = request.url;
  out.headers.emplace_back("Accept", "*/*");
  out.headers.emplace_back("Expect", "");  // no 100-continue round trip for large chat bodies
  if (request.json_body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = *request.json_body;
  }
  if (request.authorization) out.headers.emplace_back("Authorization", *request.authorization);
  transfer_.emplace(client, out, std::move(cancel));
}

Exchange::HeadOutcome Exchange::wait_head() {
  if (setup_error_) return *setup_error_;
  auto head = transfer_->wait_head();
  if (auto* h = std::get_if<core::http::Head>(&head)) {
    // The transport's status can exceed 16 bits. A value above 65535 cannot fit Head, so the
    // exchange is treated as lost.
    if (h->status > 65535) return RequestError{RequestError::Kind::Lost, {"a status out of range"}};
    return Head{static_cast<std::uint16_t>(h->status)};
  }
  if (std::holds_alternative<Cancelled>(head)) return Cancelled{};
  // With neither a head nor a cancel, only the failure alternative is left.
  return request_error(std::get<core::http::Failure>(std::move(head)));
}

Exchange::BodyOutcome Exchange::next_piece() {
  if (setup_error_) return *setup_error_;
  auto piece = transfer_->next_piece();
  if (auto* p = std::get_if<Piece>(&piece)) return std::move(*p);
  if (std::holds_alternative<BodyEnd>(piece)) return BodyEnd{};
  if (std::holds_alternative<Cancelled>(piece)) return Cancelled{};
  return request_error(std::get<core::http::Failure>(std::move(piece)));
}

std::variant<Answer, RequestError> fetch(const Client& client, const HttpRequest& request,
                                         bool read_body) {
  // No cancel signal is given, so this exchange runs until an answer, an error or a time-out.
  Exchange exchange(client, request);
  auto head = exchange.wait_head();
  if (auto* error = std::get_if<RequestError>(&head)) return *error;
  Answer answer{std::get<Head>(head).status, std::nullopt};
  // A non-2xx status, or read_body false, returns with no body and leaves the rest unread. The
  // exchange is dropped on return, which closes the connection.
  if (!read_body || !is_success(answer.status)) return answer;
  std::string body;
  for (;;) {
    auto piece = exchange.next_piece();
    if (auto* p = std::get_if<Piece>(&piece)) {
      // The check comes before appending, so a body of exactly MAX_ANSWER_BYTES is kept. For
      // example, with 16777216 bytes held, a further 1-byte piece gives 16777217 > 16777216, and
      // the answer returns with no body.
      if (body.size() + p->bytes.size() > MAX_ANSWER_BYTES) return answer;  // endless, maybe
      body += p->bytes;
    } else if (std::holds_alternative<BodyEnd>(piece)) {
      answer.body = std::move(body);
      return answer;
    } else {
      return answer;  // the body could not be read to its end
    }
  }
}

}  // namespace orvu::ownmodel
