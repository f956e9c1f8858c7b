// A stand-in for a user's own language-model server on 127.0.0.1: routes answer with a whole
// body or with pieces sent slowly, may hold back their head, fall silent or break the connection,
// and the server records every request and when a client closed a streaming connection.
//
// Thread safety: routes are set before the first request; requests() and the waits may be
// called from any thread while the server runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvu::test {

struct ModelRequest {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::string content_type;
  std::string body;
};

struct ModelReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the whole body, unless pieces are given
  // Streamed with chunked transfer, one write per piece, gap apart.
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  std::chrono::milliseconds head_delay{0};  // before anything is sent
  enum class After { End, Silent, Break, Endless };
  // End: the body ends; Silent: nothing more is sent until the server stops; Break: the
  // connection is dropped without the body's end; Endless: "." is sent every gap until the
  // client goes away (bounded).
  After after = After::End;
};

using ModelRoute = std::function<ModelReply(const ModelRequest&)>;

class ModelServer {
 public:
  enum class Transport { Http, SelfSignedHttps };
  explicit ModelServer(Transport transport = Transport::Http);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Before the first request only.
  void route(const std::string& method, const std::string& path, ModelRoute route);
  void start();

  int port() const;
  std::string root() const;  // "http://127.0.0.1:<port>" (https for the TLS transport)
  std::string base() const { return root() + "/v1"; }

  std::vector<ModelRequest> requests() const;
  // Waits (bounded) until a client closed an Endless stream; the time it was seen.
  std::optional<std::chrono::steady_clock::time_point> wait_closed(std::chrono::milliseconds limit);
  // Waits (bounded) until n requests have arrived.
  bool wait_requests(size_t n, std::chrono::milliseconds limit);

  struct State;  // public only for the request handlers of the .cpp

 private:
  std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace orvu::test
