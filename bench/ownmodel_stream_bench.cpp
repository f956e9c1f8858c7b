// The streaming command's own cost: the time from the server's first byte to the first chunk
// handed to the channel, and how many chunks a fast local stream delivers per second. The server
// is a bare socket on 127.0.0.1 that answers with chunked transfer, one write per piece.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/log.hpp"
#include "ownmodel/stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace om = orvu::ownmodel;

// No Secret Service in a benchmark run: the key store is a map.
class MemoryStore final : public orvu::core::CredentialStore {
 public:
  // Looks the pair up under the service and user joined into one string; an absent pair yields
  // nullopt, not an empty string.
  std::optional<std::string> read(const std::string& s, const std::string& u) override {
    auto it = m_.find(s + u);
    return it == m_.end() ? std::nullopt : std::optional(it->second);
  }
  // Replaces any earlier value stored for the same pair.
  void write(const std::string& s, const std::string& u, const std::string& v) override {
    m_[s + u] = v;
  }
  // Reports whether an entry existed, so removing a missing pair returns false.
  bool remove(const std::string& s, const std::string& u) override { return m_.erase(s + u) > 0; }

 private:
  // Keyed by service followed by user, with nothing between them.
  std::map<std::string, std::string> m_;
};

// Answers each connection with `pieces` chunks of `piece`, stamping when the head went out.
class ChunkServer {
 public:
  // Binds a listening socket to loopback with port 0 left from the zeroed address, so the kernel
  // picks a free port; getsockname then reads that port back before the accept thread starts.
  ChunkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel fills sin_port in network order, hence ntohs.
    port_ = ntohs(a.sin_port);
    // Started last, so loop only ever sees a bound, listening fd_.
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set before the listening socket is shut down and closed, so when the blocked accept
  // returns with an error, loop sees stop_ and returns, and join can finish.
  ~ChunkServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Sets the reply for the next connection: `pieces` chunks, each carrying the whole of `piece`.
  void set(size_t pieces, std::string piece) {
    pieces_ = pieces;
    piece_ = std::move(piece);
  }
  // When the head and first chunk of the latest connection were handed to send; atomic because
  // loop writes it on the server thread.
  Clock::time_point first_byte() const { return first_byte_.load(); }

 private:
  // Serves one connection at a time: read up to the blank line ending the request head, send the
  // head and first chunk in one write, the other pieces-1 chunks one send each, then the zero-size
  // closing chunk, then half-close and drain until the client closes.
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept, including the one caused by the destructor, just goes back to the stop_
      // check.
      if (c < 0) continue;
      // TCP_NODELAY stops small sends being held back while earlier data is unacknowledged, so
      // each chunk leaves as soon as it is sent.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request;
      char buf[4096];
      // The request head and its small body; the body's end is not parsed, a short wait is.
      while (request.find("\r\n\r\n") == std::string::npos) {
        // End of stream or an error ends the wait even without a complete head.
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
          "chunked\r\n\r\n";
      // Chunked framing is the size in hex, CRLF, the data, CRLF; a 60-byte piece, for example,
      // goes out prefixed with 3c.
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece_.size(), piece_);
      // Stamped just before the first send, so the measured interval covers that send and the
      // client's whole path to its first chunk.
      first_byte_ = Clock::now();
      std::string first = head + chunk;
      ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
      // Starts at 1 because the first chunk went out with the head; a failed send stops the
      // remaining chunks.
      for (size_t i = 1; i < pieces_; ++i)
        if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      ::send(c, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // After SHUT_WR the client sees the end of the body; this waits until the client closes or
      // the read fails before closing.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // One piece until set is called.
  size_t pieces_ = 1;
  std::string piece_;
  std::atomic<Clock::time_point> first_byte_{};
};

// Builds the server and its environment once per process: a temp data folder under XDG_DATA_HOME,
// warn-level logging, the in-memory key store, and an own-model.json whose base_url names this
// server's port.
ChunkServer& server() {
  static ChunkServer s;
  // This static's initializer runs on the first call only, after s is constructed, so s.port() is
  // already known.
  static bool configured = [] {
    char tmpl[] = "/tmp/orvu-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    orvu::log::init("warn");
    orvu::core::set_credential_store_for_testing(std::make_shared<MemoryStore>());
    std::filesystem::create_directories(std::filesystem::path(dir) / "com.orvu.app");
    std::ofstream(std::filesystem::path(dir) / "com.orvu.app" / "own-model.json")
        << fmt::format(R"({{"base_url":"http://127.0.0.1:{}/v1","model":"m"}})", s.port());
    return true;
  }();
  (void)configured;
  return s;
}

const nlohmann::json BODY = {{"model", "m"}, {"stream", true}};
// One server-sent event whose content delta is " token", ended by the blank line that closes an
// event.
const std::string SSE_PIECE = R"(data: {"choices":[{"delta":{"content":" token"}}]})"
                              "\n\n";

// Manual time: each iteration records the gap between the server stamping its first send and the
// callback seeing the first event of kind chunk.
void BM_FirstByteToFirstChunk(benchmark::State& state) {
  ChunkServer& s = server();
  s.set(1, SSE_PIECE);
  for (auto _ : state) {
    // The epoch value means no chunk seen yet; only the first chunk event sets the time.
    Clock::time_point first_chunk{};
    om::own_model_stream(BODY, "bench", [&](const nlohmann::ordered_json& e) {
      if (first_chunk == Clock::time_point{} && e["kind"] == "chunk") first_chunk = Clock::now();
      return true;
    });
    state.SetIterationTime(std::chrono::duration<double>(first_chunk - s.first_byte()).count());
  }
}
BENCHMARK(BM_FirstByteToFirstChunk)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// Streams range(0) pieces per iteration, 20000 as registered, counting chunk events and the bytes
// of their text.
void BM_FastStream(benchmark::State& state) {
  ChunkServer& s = server();
  const auto pieces = static_cast<size_t>(state.range(0));
  s.set(pieces, SSE_PIECE);
  size_t chunks = 0, bytes = 0;
  for (auto _ : state) {
    om::own_model_stream(BODY, "bench", [&](const nlohmann::ordered_json& e) {
      if (e["kind"] == "chunk") {
        ++chunks;
        bytes += e["text"].get_ref<const std::string&>().size();
      }
      return true;
    });
  }
  // kIsRate divides by elapsed time; chunks received can differ from pieces sent, so both rates
  // are reported.
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.counters["pieces/s"] = benchmark::Counter(static_cast<double>(pieces * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  // Average text per chunk event; with exactly one delta per chunk it is 6, the length of "
  // token".
  state.counters["bytes/chunk"] = static_cast<double>(bytes) / static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FastStream)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
