/*
 * Runs an httplib server, plain or with a freshly made self-signed certificate, on a background
 * thread. Each route answers with a ModelReply whose body arrives whole or in timed pieces, or
 * whose stream falls silent, breaks or runs on endlessly. Handlers and stream providers hold only
 * weak references to the shared State, so a stream still running after the server object is gone
 * stops. State's mutex and condition variable guard the recorded requests, the stop flag and the
 * time a client closed an endless stream, and every sleep goes through nap so the destructor can
 * wake it. The constructor binds the port, and routes must be added before start().
 */
#include "support/model_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::test {

using Clock = std::chrono::steady_clock;

// Shared by the server object, its handlers and any running chunked providers; a provider may
// briefly keep it alive after the ModelServer is destroyed.
struct ModelServer::State {
  std::unique_ptr<TempDir> tls_dir;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Set only by the destructor; it wakes every nap so streams end promptly.
  bool stopping = false;
  std::vector<ModelRequest> seen;
  // Set when a write to an Endless stream fails because the client went away.
  std::optional<Clock::time_point> closed_at;

  // Sleeps unless the server stops meanwhile; false when it stopped.
  bool nap(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true when stopping became true, so the result is true only
    // when the full delay passed.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }
};

namespace {

void serve(const std::shared_ptr<ModelServer::State>& state, const ModelRoute& route,
           const httplib::Request& req, httplib::Response& res) {
  ModelRequest seen{req.method, req.path, std::nullopt, req.get_header_value("Content-Type"),
                    req.body};
  // authorization stays nullopt when the header is absent, keeping "no header" apart from an empty
  // one.
  if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
  {
    std::lock_guard lock(state->mutex);
    state->seen.push_back(seen);
  }
  // Notified right after recording, so wait_requests wakes before the route has even answered.
  state->changed.notify_all();
  ModelReply reply = route(seen);
  // The head delay comes before status and headers are set; a stop during it cuts the delay short
  // and the reply is still given.
  if (reply.head_delay.count() > 0) state->nap(reply.head_delay);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // Only a plain body with a normal end is sent with a length; pieces or any other ending go
  // through a chunked provider, even with no pieces at all.
  if (reply.pieces.empty() && reply.after == ModelReply::After::End) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  std::weak_ptr<ModelServer::State> weak = state;
  res.set_chunked_content_provider(
      reply.content_type, [weak, reply](size_t, httplib::DataSink& sink) {
        auto state = weak.lock();
        if (!state) return false;
        for (size_t i = 0; i < reply.pieces.size(); ++i) {
          // The gap is waited only between pieces, so three pieces with a 100 ms gap take about
          // 200 ms.
          if (i > 0 && !state->nap(reply.gap)) return false;
          const auto& p = reply.pieces[i];
          if (!sink.write(p.data(), p.size())) return false;
        }
        switch (reply.after) {
          case ModelReply::After::End:
            sink.done();
            return true;
          case ModelReply::After::Silent:
            // Holds the connection open with nothing sent for up to 30 s or until the server
            // stops, then drops it.
            state->nap(std::chrono::seconds(30));
            return false;
          case ModelReply::After::Break:
            return false;
          case ModelReply::After::Endless: {
            // Bounded at 30 s so a client that never leaves cannot hold a server thread forever; a
            // zero gap is raised to 5 ms so the loop does not spin.
            auto until = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < until) {
              if (!state->nap(std::max(reply.gap, std::chrono::milliseconds(5)))) return false;
              // A failed write means the client closed; its time is recorded for wait_closed.
              if (!sink.write(".", 1)) {
                {
                  std::lock_guard lock(state->mutex);
                  state->closed_at = Clock::now();
                }
                state->changed.notify_all();
                return false;
              }
            }
            return false;
          }
        }
        return false;
      });
}

}  // namespace

ModelServer::ModelServer(Transport transport) : state_(std::make_shared<State>()) {
  if (transport == Transport::SelfSignedHttps) {
    state_->tls = true;
    state_->tls_dir = std::make_unique<TempDir>();
    auto dir = state_->tls_dir->path();
    auto made =
        run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                    "", {}, std::chrono::seconds(30));
    if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
    state_->server =
        std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  } else {
    state_->server = std::make_unique<httplib::Server>();
  }
  // Each connection serves one request and then closes.
  state_->server->set_keep_alive_max_count(1);
  // Binding here rather than in start() gives port() and root() a value before routes are set; a
  // port of 0 or less means binding failed.
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
}

void ModelServer::route(const std::string& method, const std::string& path, ModelRoute route) {
  std::weak_ptr<State> weak = state_;
  auto handler = [weak, route](const httplib::Request& req, httplib::Response& res) {
    if (auto state = weak.lock()) serve(state, route, req, res);
  };
  // Any method other than GET is registered as POST.
  if (method == "GET")
    state_->server->Get(path, handler);
  else
    state_->server->Post(path, handler);
}

void ModelServer::start() {
  // The thread holds a raw State pointer; the destructor joins the thread while state_ still owns
  // State.
  state_->thread = std::thread([s = state_.get()] { s->server->listen_after_bind(); });
  // Waits up to 5 s for the listener so the first request in a test is not refused.
  wait_until([s = state_.get()] { return s->server->is_running(); }, std::chrono::seconds(5));
}

ModelServer::~ModelServer() {
  {
    std::lock_guard lock(state_->mutex);
    // stopping is set and naps are woken before stop(), so providers sleeping in nap return and
    // the server thread can finish.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int ModelServer::port() const {
  return state_->port;
}

std::string ModelServer::root() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<ModelRequest> ModelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::optional<Clock::time_point> ModelServer::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The limit is scaled by the test time scale; the result stays empty when no client closed in
  // time.
  state_->changed.wait_for(lock, scaled(limit), [&] { return state_->closed_at.has_value(); });
  return state_->closed_at;
}

bool ModelServer::wait_requests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // True once at least n requests were recorded in total, counting those that arrived before the
  // call.
  return state_->changed.wait_for(lock, scaled(limit), [&] { return state_->seen.size() >= n; });
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened, now free: connecting is refused
  return ntohs(addr.sin_port);
}

}  // namespace orvu::test
