// A stand-in for the runtime's download site on 127.0.0.1: serves files by name under /dist/,
// counts the requests of each, and can answer a status, break a body off, or hold a request
// until released.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/time_scale.hpp"

namespace orvu::test {

// The result is the lowercase hex of data's SHA-256. Each digest byte gives two characters, high
// nibble first, so 32 bytes become 64 characters and a byte 0xAB becomes "ab".
inline std::string sha256_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(HEX[out[i] >> 4]);
    text.push_back(HEX[out[i] & 15]);
  }
  return text;
}

// One mutex guards every map. Files, statuses, break-offs and holds are keyed by file name and
// apply to requests that arrive after they are set.
class DistServer {
 public:
  DistServer() {
    // Each request is counted before any wait, so a held request already shows in requests(). A
    // set status wins over the file, and an unknown name answers 404.
    server_.Get(R"(/dist/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      std::unique_lock lock(mutex_);
      ++requests_[name];
      // A handler for a held name sleeps here, and the lock is released while it waits.
      released_.wait(lock, [&] { return !held_.count(name); });
      if (auto s = status_.find(name); s != status_.end()) {
        res.status = s->second;
        return;
      }
      auto file = files_.find(name);
      if (file == files_.end()) {
        res.status = 404;
        return;
      }
      std::string body = file->second;
      if (broken_.count(name)) {
        // Announces the whole body, sends half, then drops the connection.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   // Any call after the first returns false, which aborts the
                                   // response short of its announced length.
                                   if (offset > 0) return false;
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    // The port is bound before the thread starts, so base() is usable as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The constructor waits up to 5 s for the server to report running.
    wait_until([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~DistServer() {
    // Held handlers are woken first, since stop() and join() could otherwise wait on them.
    release_all();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dist/"; }

  void put(const std::string& name, std::string content) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(content);
  }
  // The status replaces the body for every later request of that name until clear_faults() removes
  // it.
  void answer(const std::string& name, int status) {
    std::lock_guard lock(mutex_);
    status_[name] = status;
  }
  void break_off(const std::string& name) {
    std::lock_guard lock(mutex_);
    broken_[name] = true;
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    status_.clear();
    broken_.clear();
  }
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_[name] = true;
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    released_.notify_all();
  }
  int requests(const std::string& name) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a name that was never requested.
    return requests_[name];
  }
  int total_requests() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, n] : requests_) total += n;
    return total;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> status_;
  std::map<std::string, bool> broken_;
  std::map<std::string, bool> held_;
  std::map<std::string, int> requests_;
};

}  // namespace orvu::test
