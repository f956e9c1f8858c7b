/*
 * Runs HTTP requests on the calling thread through libcurl's multi interface, one easy handle per
 * Transfer. Transfer::State::start turns a Request and Policy into configured handles, and pump
 * drives them and waits on their sockets. libcurl's header and body callbacks fill State:
 * on_header gathers each head's lines and records the final head, while on_body buffers bytes in
 * pending and pauses libcurl once PENDING_LIMIT is reached. wait_head and next_piece loop on pump
 * until they have a result, a cancellation or the read deadline, and exchange joins them into one
 * Response. CancelSignal reaches the poll from another thread through the multi handle bound while
 * the Transfer lives.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/url.hpp"

namespace orvu::core {

void init_http_globally() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace orvu::core

namespace orvu::core::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl holds back what arrives beyond this until the reader takes the pieces it has.
constexpr std::size_t PENDING_LIMIT = 1 << 20;

// CURL and CURLM are both void in libcurl's headers, so each holder names its own cleanup.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Header lines may hold visible text, spaces and tabs; anything else could end a header early.
bool is_header_safe(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above pass, so UTF-8 text is allowed. For example, "a\r\nb" fails on the
    // 0x0D.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// These are failures at name resolution, connecting or the TLS handshake and certificate checks.
// finished_failure maps them to Kind::Connect.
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

// ASCII-only lowering, with no locale involved; other bytes are unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// CR and LF are dropped only from the end, where libcurl's header lines carry them. For example, "
// text/html\r\n" becomes "text/html".
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() &&
         (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

Failure setup_failure(std::string text) {
  return Failure{Failure::Kind::Setup, {std::move(text)}};
}

}  // namespace

// The key must already be lower case, since on_header lowers every name; "Content-Type" never
// matches.
const std::string* Response::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

// --- CancelSignal ---------------------------------------------------------------------------

void CancelSignal::fire() {
  // The same mutex guards bind. The destructor unbinds before the multi handle is freed, so fire
  // never wakes a destroyed handle.
  std::lock_guard lock(mutex_);
  fired_ = true;
  // A wake-up before the transfer polls is kept by libcurl, so none is lost.
  if (waiter_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(waiter_));
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void CancelSignal::bind(void* waiter) {
  std::lock_guard lock(mutex_);
  waiter_ = waiter;
}

// --- Transfer -------------------------------------------------------------------------------

struct Transfer::State {
  Policy policy;
  std::shared_ptr<CancelSignal> cancel;
  EasyHandle easy;
  MultiHandle multi;
  HeaderList header_list;
  std::string url;
  std::string body;
  // CURL_ERROR_SIZE + 1 zero bytes give libcurl room to write, and a buffer it never touched reads
  // as empty.
  std::string error_buffer = std::string(CURL_ERROR_SIZE + 1, '\0');
  // Once set by start, every later call returns it instead of driving the transfer.
  std::optional<Failure> setup_error;
  // added is set only after curl_multi_add_handle succeeded, so the destructor removes only a
  // handle that was added.
  bool added = false;

  // What the callbacks saw.
  Headers headers;       // of the head being read
  long head_status = 0;  // of the head being read
  std::optional<Head> head;
  // Body bytes not yet taken by next_piece.
  std::string pending;
  // True while on_body has told libcurl to pause; next_piece resumes it.
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::uint64_t events = 0;  // callbacks and completions seen, to tell progress from idling
  // Updated by every callback, so each header or body byte pushes the read deadline forward.
  Clock::time_point last_data = Clock::now();

  // For example, with HttpsOnly a 302 carrying a Location header counts as followed, and the next
  // head is awaited. With Redirects::None every 3xx becomes the final head.
  bool follows(long status) const {
    if (policy.redirects == Redirects::None) return false;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return redirect && headers.count("location") != 0;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept;
  void start(const Request& request);
  bool pump(Clock::time_point deadline);  // false once the deadline passed with nothing new
  Failure finished_failure() const;
  Clock::time_point deadline() const {
    // A read_timeout of 0 gives no deadline.
    return policy.read_timeout.count() > 0 ? last_data + policy.read_timeout
                                           : Clock::time_point::max();
  }
};

size_t Transfer::State::on_header(char* data, size_t size, size_t count, void* self) noexcept {
  auto* s = static_cast<State*>(self);
  const size_t n = size * count;
  s->last_data = Clock::now();
  ++s->events;
  try {
    std::string_view line(data, n);
    // A status line starts a new head: the earlier head's headers are dropped, and the status code
    // is taken from libcurl.
    if (line.starts_with("HTTP/")) {
      s->headers.clear();
      long code = 0;
      curl_easy_getinfo(s->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      s->head_status = code;
      return n;
    }
    if (trim_blanks(line).empty()) {
      // Informational heads (100, 103) and redirects that libcurl follows precede the real one.
      if (s->head_status >= 200 && !s->follows(s->head_status))
        s->head = Head{s->head_status, s->headers};
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // Names are lower-cased and a repeated name keeps its last value. A line without a colon is
    // ignored. For example, "Content-Type: text/html\r\n" stores "content-type" = "text/html".
    s->headers[lower(line.substr(0, colon))] = std::string(trim_blanks(line.substr(colon + 1)));
  } catch (...) {
    return 0;  // no exception may cross into libcurl; the transfer fails instead
  }
  return n;
}

size_t Transfer::State::on_body(char* data, size_t size, size_t count, void* self) noexcept {
  auto* s = static_cast<State*>(self);
  const size_t n = size * count;
  // The check runs before appending, so pending may pass the limit by one chunk. A paused chunk is
  // delivered again by libcurl after CURLPAUSE_CONT, so nothing is lost.
  if (s->pending.size() >= PENDING_LIMIT) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    s->pending.append(data, n);
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
  s->last_data = Clock::now();
  ++s->events;
  return n;
}

// Every early return leaves setup_error set instead of throwing.
void Transfer::State::start(const Request& request) {
  auto parsed = url::parse(request.url);
  if (!parsed || !parsed->has_host()) {
    setup_error = setup_failure("the address cannot be read");
    return;
  }
  // The fragment is dropped; it is not part of what is sent.
  url = url::serialise(*parsed, /*with_fragment=*/false);
  easy.reset(curl_easy_init());
  multi.reset(curl_multi_init());
  if (!easy || !multi) {
    setup_error = setup_failure("cannot start an HTTP request");
    return;
  }
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    // curl_slist_append returns the same head for a non-empty list. Without release(), reset would
    // free the list it is about to own. If the append fails, the old list stays owned.
    header_list.release();
    header_list.reset(list);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A colon in a name would move the split between name and value.
    if (!is_header_safe(name) || !is_header_safe(value) || name.find(':') != std::string::npos) {
      setup_error = setup_failure("a header holds characters that cannot be sent");
      return;
    }
    // "Name:" with nothing after it keeps libcurl from sending a header of its own by that name.
    if (!add(value.empty() ? name + ":" : name + ": " + value)) {
      setup_error = setup_failure("out of memory");
      return;
    }
  }
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, policy.protocols.c_str());
  // NOSIGNAL keeps libcurl from using signals, which matters when transfers run on worker threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (policy.redirects == Redirects::HttpsOnly) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, policy.max_redirects);
    // Redirects go only to https, whatever protocols allows.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (policy.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(policy.connect_timeout.count()));
  if (policy.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (policy.ca_bundle) curl_easy_setopt(e, CURLOPT_CAINFO, policy.ca_bundle->c_str());
  if (!policy.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, policy.user_agent.c_str());
  // "*" disables proxies for every host, including any the environment names.
  if (policy.direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // A proxy's own CONNECT answer must not pass for the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.body) {
    // The body is copied into State so the pointer given to POSTFIELDS lives as long as the
    // handle. The explicit size sends NUL bytes too. Another method with a body keeps POST
    // handling under its own word.
    body = *request.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    // A body-less POST is sent with length 0, so libcurl reads no body from elsewhere.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A null list, when there are no headers, sends only libcurl's defaults.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
  // this stays valid because State lives behind Transfer's unique_ptr and never moves.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data());
  CURLMcode rc = curl_multi_add_handle(multi.get(), e);
  if (rc != CURLM_OK) {
    setup_error = Failure{Failure::Kind::Connect, {curl_multi_strerror(rc)}};
    return;
  }
  added = true;
  // Bound only once added, so fire can only wake a live multi handle.
  if (cancel) cancel->bind(multi.get());
}

// One step: run libcurl, collect completion, then either report news or poll until the deadline,
// at most 60 s. It returns true after a poll even with nothing new, so callers recheck. It returns
// false only at a passed deadline.
bool Transfer::State::pump(Clock::time_point until) {
  CURLM* m = multi.get();
  const std::uint64_t before = events;
  int running = 0;
  curl_multi_perform(m, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done = true;
      result = msg->data.result;
      ++events;
    }
  }
  if (events != before) return true;
  if (cancel && cancel->fired()) return true;
  auto now = Clock::now();
  if (now >= until) return false;
  // Rounding up turns 0.4 ms left into 1 ms, not a 0 that would spin. For example, a deadline 90 s
  // away polls for 60 000 ms.
  auto wait = std::chrono::ceil<milliseconds>(until - now).count();
  curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(wait, 60'000)), nullptr);
  return true;
}

Failure Transfer::State::finished_failure() const {
  Failure f;
  // Texts run from libcurl's detailed message, if it wrote one, to the general text for the code.
  if (error_buffer[0] != '\0') f.texts.emplace_back(error_buffer.c_str());
  f.texts.emplace_back(curl_easy_strerror(result));
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // A pretransfer time of 0 means the request never started going out, so it also counts as
  // Connect.
  if (result == CURLE_OPERATION_TIMEDOUT)
    f.kind = Failure::Kind::Timeout;
  else if (is_connect_failure(result) || pretransfer == 0)
    f.kind = Failure::Kind::Connect;
  else
    f.kind = Failure::Kind::Lost;
  return f;
}

static Failure read_timed_out(milliseconds limit) {
  return {Failure::Kind::Timeout,
          {fmt::format("no data from the server for {} ms (read time-out)", limit.count())}};
}

Transfer::Transfer(const Policy& policy, const Request& request,
                   std::shared_ptr<CancelSignal> cancel)
    : state_(std::make_unique<State>()) {
  state_->policy = policy;
  state_->cancel = std::move(cancel);
  // start runs last because it reads policy and cancel.
  state_->start(request);
}

Transfer::~Transfer() {
  State& s = *state_;
  if (s.cancel) s.cancel->bind(nullptr);
  if (s.added) curl_multi_remove_handle(s.multi.get(), s.easy.get());
  // Members are destroyed in reverse declaration order, which would free header_list before easy,
  // so easy goes first.
  s.easy.reset();  // before the header list it points to
}

long Transfer::last_status() const {
  return state_->head ? state_->head->status : state_->head_status;
}

Transfer::HeadOutcome Transfer::wait_head() {
  State& s = *state_;
  if (s.setup_error) return *s.setup_error;
  // Fixed once, so the read time-out here bounds the whole wait for the head, counted from the
  // last data before the call.
  const auto until = s.deadline();
  for (;;) {
    // A cancellation wins even over a head already received.
    if (s.cancel && s.cancel->fired()) return Cancelled{};
    if (s.head) return *s.head;
    if (s.done) {
      if (s.result != CURLE_OK) return s.finished_failure();
      if (s.head_status != 0) return Head{s.head_status, s.headers};  // a redirect kept as is
      return Failure{Failure::Kind::Lost, {"the answer ended without a head"}};
    }
    if (!s.pump(until)) return read_timed_out(s.policy.read_timeout);
  }
}

Transfer::BodyOutcome Transfer::next_piece() {
  State& s = *state_;
  if (s.setup_error) return *s.setup_error;
  for (;;) {
    if (s.cancel && s.cancel->fired()) return Cancelled{};
    // Pending bytes are handed out before the end is reported, so data received just before
    // completion is not lost.
    if (!s.pending.empty()) {
      Piece piece{std::move(s.pending)};
      // A moved-from string is unspecified, so it is cleared for the next emptiness check.
      s.pending.clear();
      if (s.paused) {
        s.paused = false;
        curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
      }
      return piece;
    }
    if (s.done) {
      if (s.result != CURLE_OK) return s.finished_failure();
      return BodyEnd{};
    }
    // The deadline is recomputed on each pass, so every arriving byte restarts the read time-out.
    if (!s.pump(s.deadline())) return read_timed_out(s.policy.read_timeout);
  }
}

std::variant<Response, Failure> exchange(const Policy& policy, const Request& request) {
  // No CancelSignal is given, so the Transfer's destructor closes the connection on any return.
  Transfer transfer(policy, request);
  auto head = transfer.wait_head();
  if (auto* f = std::get_if<Failure>(&head)) return std::move(*f);
  Response response;
  response.status = std::get<Head>(head).status;
  response.headers = std::move(std::get<Head>(head).headers);
  for (;;) {
    auto piece = transfer.next_piece();
    if (auto* p = std::get_if<Piece>(&piece)) {
      // The check comes before appending. For example, with max_body 10, a body of 8 plus a piece
      // of 4 makes 12 and fails.
      if (policy.max_body != 0 && response.body.size() + p->bytes.size() > policy.max_body)
        return Failure{Failure::Kind::TooLarge,
                       {fmt::format("the answer is larger than {} bytes", policy.max_body)}};
      response.body += p->bytes;
    } else if (std::holds_alternative<BodyEnd>(piece)) {
      return response;
    } else if (auto* f = std::get_if<Failure>(&piece)) {
      return std::move(*f);
    } else {
      // The only remaining alternative, Cancelled, is reported as Lost.
      return Failure{Failure::Kind::Lost, {"cancelled"}};
    }
  }
}

}  // namespace orvu::core::http
