#include "ownmodel/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "ownmodel/texts.hpp"

namespace orvu::ownmodel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds STREAM_READ_TIMEOUT = std::chrono::seconds(600);
constexpr milliseconds PROBE_READ_TIMEOUT = std::chrono::seconds(20);
constexpr long CONNECT_TIMEOUT_MS = 10'000;

std::atomic<long long> stream_timeout_override{-1};
std::atomic<long long> probe_timeout_override{-1};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* easy(void* p) {
  return static_cast<CURL*>(p);
}
CURLM* multi(void* p) {
  return static_cast<CURLM*>(p);
}

// Header values may hold visible text, spaces and tabs; anything else could end the header early.
bool is_header_safe(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

RequestError read_timed_out(milliseconds limit) {
  return {RequestError::Kind::Timeout,
          {fmt::format("no data from the server for {} ms (read time-out)", limit.count())}};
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
  stream_timeout_override = stream ? stream->count() : -1;
  probe_timeout_override = probe ? probe->count() : -1;
}

void bearer_auth(HttpRequest& request, std::string_view key) {
  request.authorization = "Bearer " + std::string(key);
}

// --- CancelSignal ---------------------------------------------------------------------------

void CancelSignal::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  // A wake-up before the exchange polls is kept by libcurl, so none is lost.
  if (waiter_ != nullptr) curl_multi_wakeup(multi(waiter_));
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void CancelSignal::bind(void* waiter) {
  std::lock_guard lock(mutex_);
  waiter_ = waiter;
}

// --- Client ---------------------------------------------------------------------------------

Client::Client(Client&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      multi_(std::exchange(other.multi_, nullptr)),
      read_timeout_(other.read_timeout_) {}

Client::~Client() {
  if (multi_ != nullptr) curl_multi_cleanup(multi(multi_));
  if (easy_ != nullptr) curl_easy_cleanup(easy(easy_));
}

Client own_model_http_client(std::string_view base_url, milliseconds read_timeout) {
  global_init();
  Client client;
  client.read_timeout_ = read_timeout;
  client.easy_ = curl_easy_init();
  client.multi_ = curl_multi_init();
  if (client.easy_ == nullptr || client.multi_ == nullptr)
    throw AppError::http(std::string(CLIENT_INIT_FAILED));
  CURL* e = easy(client.easy_);
  auto set = [](CURLcode rc) {
    if (rc != CURLE_OK) throw AppError::http(curl_easy_strerror(rc));
  };
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // A proxy's own CONNECT answer must not pass for the server's head.
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // This computer is reached directly, whatever proxy the environment names.
  if (is_local_host(base_url)) set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  return client;
}

// --- Exchange -------------------------------------------------------------------------------

Exchange::Exchange(Client& client, const HttpRequest& request, std::shared_ptr<CancelSignal> cancel)
    : client_(client), cancel_(std::move(cancel)), error_buffer_(CURL_ERROR_SIZE + 1, '\0') {
  last_data_ = Clock::now();
  if (request.authorization && !is_header_safe(*request.authorization)) {
    setup_error_ = RequestError{RequestError::Kind::Lost,
                                {"the key holds characters that cannot be sent in a header"}};
    return;
  }
  CURL* e = easy(client_.easy_);
  curl_slist* headers = nullptr;
  auto add = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers, h.c_str());
    if (next == nullptr) throw AppError::http(std::string(CLIENT_INIT_FAILED));
    headers = next;
  };
  try {
    add("Accept: */*");
    add("Expect:");  // no 100-continue round trip for large chat bodies
    if (request.json_body) add("Content-Type: application/json");
    if (request.authorization) add("Authorization: " + *request.authorization);
  } catch (...) {
    curl_slist_free_all(headers);
    throw;
  }
  headers_ = headers;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (request.json_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.json_body->c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_.data());
  CURLMcode added = curl_multi_add_handle(multi(client_.multi_), e);
  if (added != CURLM_OK) {
    setup_error_ = RequestError{RequestError::Kind::Connect, {curl_multi_strerror(added)}};
    return;
  }
  if (cancel_) cancel_->bind(client_.multi_);
}

Exchange::~Exchange() {
  if (cancel_) cancel_->bind(nullptr);
  CURL* e = easy(client_.easy_);
  if (!setup_error_) curl_multi_remove_handle(multi(client_.multi_), e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

size_t Exchange::on_header(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t n = size * count;
  ex->last_data_ = Clock::now();
  ++ex->events_;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(easy(ex->client_.easy_), CURLINFO_RESPONSE_CODE, &code);
    // Informational heads (100, 103) are followed by the real one.
    if (code >= 200 && code <= 65535) ex->status_ = static_cast<std::uint16_t>(code);
  }
  return n;
}

size_t Exchange::on_body(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t n = size * count;
  try {
    ex->pending_.append(data, n);
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
  ex->last_data_ = Clock::now();
  ++ex->events_;
  return n;
}

Exchange::Wait Exchange::pump(Clock::time_point deadline) {
  CURLM* m = multi(client_.multi_);
  const std::uint64_t before = events_;
  int running = 0;
  curl_multi_perform(m, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
      ++events_;
    }
  }
  if (events_ != before) return Wait::Ready;
  if (cancel_ && cancel_->fired()) return Wait::Cancelled;
  auto now = Clock::now();
  if (now >= deadline) return Wait::TimedOut;
  auto wait = std::chrono::ceil<milliseconds>(deadline - now).count();
  curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(wait, 60'000)), nullptr);
  return Wait::Ready;
}

RequestError Exchange::finished_error() const {
  auto code = static_cast<CURLcode>(result_);
  RequestError error;
  if (error_buffer_[0] != '\0') error.texts.emplace_back(error_buffer_.c_str());
  error.texts.emplace_back(curl_easy_strerror(code));
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy(client_.easy_), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (code == CURLE_OPERATION_TIMEDOUT)
    error.kind = RequestError::Kind::Timeout;
  else if (is_connect_failure(code) || pretransfer == 0)
    error.kind = RequestError::Kind::Connect;
  else
    error.kind = RequestError::Kind::Lost;
  return error;
}

Exchange::HeadOutcome Exchange::wait_head() {
  if (setup_error_) return *setup_error_;
  const auto deadline = last_data_ + client_.read_timeout_;
  for (;;) {
    if (cancel_ && cancel_->fired()) return Cancelled{};
    if (status_) return Head{*status_};
    if (done_) {
      if (result_ != CURLE_OK) return finished_error();
      return RequestError{RequestError::Kind::Lost, {"the answer ended without a head"}};
    }
    if (pump(deadline) == Wait::TimedOut) return read_timed_out(client_.read_timeout_);
  }
}

Exchange::BodyOutcome Exchange::next_piece() {
  if (setup_error_) return *setup_error_;
  for (;;) {
    if (cancel_ && cancel_->fired()) return Cancelled{};
    if (!pending_.empty()) {
      Piece piece{std::move(pending_)};
      pending_.clear();
      return piece;
    }
    if (done_) {
      if (result_ != CURLE_OK) return finished_error();
      return BodyEnd{};
    }
    if (pump(last_data_ + client_.read_timeout_) == Wait::TimedOut)
      return read_timed_out(client_.read_timeout_);
  }
}

std::variant<Answer, RequestError> fetch(Client& client, const HttpRequest& request,
                                         bool read_body) {
  Exchange exchange(client, request);
  auto head = exchange.wait_head();
  if (auto* error = std::get_if<RequestError>(&head)) return *error;
  Answer answer{std::get<Head>(head).status, std::nullopt};
  if (!read_body || !is_success(answer.status)) return answer;
  std::string body;
  for (;;) {
    auto piece = exchange.next_piece();
    if (auto* p = std::get_if<Piece>(&piece)) {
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
