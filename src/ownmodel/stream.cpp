/*
 * Runs one chat-completions request per call and reports it to a sink as JSON events. A
 * process-wide registry links request ids to cancel signals. own_model_stream either consumes an
 * early cancel for its id or registers the id, all under the mutex. run_stream then loads the
 * config and key, opens the exchange, and hands a 2xx body to stream_body or an error answer to
 * refusal. own_model_cancel fires a running stream's signal; otherwise it stores the id in a
 * bounded list for the next own_model_stream with that id to consume.
 */
#include "ownmodel/stream.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "ownmodel/config.hpp"
#include "ownmodel/http_client.hpp"
#include "ownmodel/internal/utf8_stream.hpp"
#include "ownmodel/requests.hpp"
#include "ownmodel/texts.hpp"

namespace orvu::ownmodel {

namespace {

using ordered = nlohmann::ordered_json;

// At most 64 ids wait for a stream that has not started yet; the oldest are dropped first.
constexpr size_t EARLY_CANCEL_LIMIT = 64;
constexpr size_t ERROR_BODY_LIMIT = 16384;

struct Registry {
  std::mutex mutex;
  // std::less<> lets find take the id without building a key; each id maps to the signal of its
  // newest stream.
  std::map<std::string, std::shared_ptr<CancelSignal>, std::less<>> running;
  std::deque<std::string> early_cancelled;  // oldest first
};

Registry& registry() {
  static Registry r;
  return r;
}

ordered event(std::string_view kind) {
  ordered e = ordered::object();
  e["kind"] = kind;
  return e;
}
ordered chunk_event(std::string text) {
  ordered e = event(EVENT_CHUNK);
  e["text"] = std::move(text);
  return e;
}
ordered failed_event(std::string message) {
  ordered e = event(EVENT_FAILED);
  e["message"] = std::move(message);
  return e;
}

// Unregisters the stream on every way out, unless a later stream with its id has taken over.
class Registration {
 public:
  Registration(std::string id, std::shared_ptr<CancelSignal> signal)
      : id_(std::move(id)), signal_(std::move(signal)) {}
  ~Registration() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.running.find(id_);
    // The entry is erased only while it still holds this stream's signal. A second stream with the
    // same id overwrites the entry, and the first one ending must not remove it.
    if (it != r.running.end() && it->second == signal_) r.running.erase(it);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::string id_;
  std::shared_ptr<CancelSignal> signal_;
};

// Streams a 2xx body as text. Returns the final event.
ordered stream_body(Exchange& exchange, const std::string& host, const EventSink& sink) {
  Utf8StreamDecoder decoder;
  auto flush = [&] {
    // A sequence cut by the body's end is emitted as U+FFFD text, so its bytes are not dropped
    // silently before "finished".
    if (decoder.has_carry()) sink(chunk_event(decoder.finish()));
  };
  for (;;) {
    auto piece = exchange.next_piece();
    if (auto* p = std::get_if<Piece>(&piece)) {
      std::string text = decoder.feed(p->bytes);
      // A piece that holds only part of a character yields no text and so no event.
      if (text.empty()) continue;
      // A false from the sink means the page is gone. The stream ends as cancelled, and the
      // exchange is destroyed when run_stream returns, which closes the connection.
      if (!sink(chunk_event(std::move(text)))) {
        decoder.drop();
        return event(EVENT_CANCELLED);
      }
    } else if (std::holds_alternative<BodyEnd>(piece)) {
      flush();
      return event(EVENT_FINISHED);
    } else if (std::holds_alternative<Cancelled>(piece)) {
      decoder.drop();
      return event(EVENT_CANCELLED);
    } else {
      // Text already received is flushed before the failure, so the page gets every complete
      // character that arrived.
      flush();
      const auto& error = std::get<RequestError>(piece);
      return failed_event(error.kind == RequestError::Kind::Timeout
                              ? fmt::format(WENT_QUIET, host)
                              : fmt::format(LOST_MID_ANSWER, host));
    }
  }
}

// Reads at most the first 16 KiB of an error answer and names its cause.
ordered refusal(Exchange& exchange, std::uint16_t status, const std::string& host) {
  std::string body;
  // The size is checked before each read, so the body can overshoot by one piece; the resize below
  // trims it back to 16384 bytes.
  while (body.size() < ERROR_BODY_LIMIT) {
    auto piece = exchange.next_piece();
    if (auto* p = std::get_if<Piece>(&piece)) {
      body += p->bytes;
    } else if (std::holds_alternative<Cancelled>(piece)) {
      return event(EVENT_CANCELLED);
    } else {
      break;  // the end, or a read failure: judge what came
    }
  }
  if (body.size() > ERROR_BODY_LIMIT) body.resize(ERROR_BODY_LIMIT);
  ordered e = event(EVENT_REFUSED);
  e["status"] = status;
  e["host"] = host;
  auto cause = refusal_cause_text(refusal_cause(status, decode_utf8_lossy(body)));
  // An unrecognised cause is sent as JSON null, so the "cause" member is always present.
  e["cause"] = cause ? ordered(*cause) : ordered(nullptr);
  return e;
}

ordered run_stream(const nlohmann::json& body, const std::shared_ptr<CancelSignal>& cancel,
                   const EventSink& sink) {
  std::optional<OwnModelConfig> config;
  try {
    config = load_own_model_config(core::app_data_dir());
  } catch (const AppError& e) {
    return failed_event(e.display());
  }
  // With no configuration there is no server to ask, and nothing is sent.
  if (!config) return failed_event(std::string(NOT_CONNECTED));
  const std::string host = server_display_name(config->base_url);
  const auto key = read_own_model_key(config->base_url);
  try {
    check_key_transport(config->base_url, key.has_value());
  } catch (const AppError& e) {
    return failed_event(e.display());
  }
  std::optional<Client> client;
  try {
    client.emplace(own_model_http_client(config->base_url, stream_read_timeout()));
  } catch (const AppError& e) {
    return failed_event(e.display());
  }

  HttpRequest request;
  request.method = "POST";
  request.url = config->base_url + "/chat/completions";
  // The page built the body; it goes out as given, compact.
  request.json_body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (key) bearer_auth(request, *key);

  Exchange exchange(*client, request, cancel);
  auto head = exchange.wait_head();
  // A cancel before the head arrives reports "cancelled", not an error.
  if (std::holds_alternative<Cancelled>(head)) return event(EVENT_CANCELLED);
  if (auto* error = std::get_if<RequestError>(&head))
    return failed_event(classify_request_error(host, *error));
  const std::uint16_t status = std::get<Head>(head).status;
  if (is_success(status)) return stream_body(exchange, host, sink);
  return refusal(exchange, status, host);
}

}  // namespace

void own_model_stream(const nlohmann::json& body, const std::string& request_id,
                      const EventSink& sink) {
  auto cancel = std::make_shared<CancelSignal>();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A cancel that came before this stream started is consumed here. The stream reports cancelled
    // at once and never registers or connects.
    auto early = std::find(r.early_cancelled.begin(), r.early_cancelled.end(), request_id);
    if (early != r.early_cancelled.end()) {
      r.early_cancelled.erase(early);
      sink(event(EVENT_CANCELLED));
      return;
    }
    // A duplicate id replaces the earlier signal, so own_model_cancel reaches only the newest
    // stream with that id.
    r.running[request_id] = cancel;
  }
  // This is destroyed on return, after the final event is sent, so a cancel arriving until then
  // fires this signal rather than being stored as early.
  Registration registration(request_id, cancel);
  ordered last;
  try {
    // run_stream catches its own setup errors. These two catches cover an AppError or allocation
    // failure anywhere else, so such a stream still ends with a failed event.
    last = run_stream(body, cancel, sink);
  } catch (const AppError& e) {
    last = failed_event(e.display());
  } catch (const std::bad_alloc&) {
    last = failed_event(AppError::other("out of memory").display());
  }
  sink(last);  // a lost final event cannot be helped
}

void own_model_cancel(const std::string& request_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.running.find(request_id); it != r.running.end()) {
    // Firing does not wait for the stream; the stream notices at its current or next wait and ends
    // as cancelled.
    it->second->fire();
    return;
  }
  // A repeated cancel for an id that is already waiting is not stored twice, so one stream start
  // consumes it.
  if (std::find(r.early_cancelled.begin(), r.early_cancelled.end(), request_id) !=
      r.early_cancelled.end())
    return;
  r.early_cancelled.push_back(request_id);
  while (r.early_cancelled.size() > EARLY_CANCEL_LIMIT) r.early_cancelled.pop_front();
}

}  // namespace orvu::ownmodel
