// The own-model tests' fixture: a temporary app data folder, the real Secret Service under a
// service name of this test process (tests run as parallel processes and the key's entry name is
// fixed), short read time-outs, and a stream call with a recording channel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/credentials.hpp"
#include "ownmodel/http_client.hpp"
#include "support/app_fixture.hpp"
#include "support/time_scale.hpp"

namespace orvu::ownmodel::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// The Secret Service, with every entry of this process under its own service name.
class ProcessKeyring final : public core::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    return real_->read(own(service), user);
  }
  void write(const std::string& service, const std::string& user,
             const std::string& secret) override {
    real_->write(own(service), user, secret);
  }
  bool remove(const std::string& service, const std::string& user) override {
    return real_->remove(own(service), user);
  }

 private:
  static std::string own(const std::string& service) {
    return service + ".test-" + std::to_string(::getpid());
  }
  std::shared_ptr<core::CredentialStore> real_ = core::secret_service_store();
};

// Events a stream sent on its channel, and its answer.
struct StreamRun {
  std::vector<json> events;        // as the page would parse them
  std::vector<std::string> texts;  // the same, as written (key order kept)
  core::Reply reply;
  std::string kinds() const {
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : ",") + e.value("kind", "?");
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& e : events)
      if (e.value("kind", "") == "chunk") out += e["text"].get<std::string>();
    return out;
  }
};

class Recorder {
 public:
  // deliver(n): whether the n-th message (from 0) reaches the page.
  explicit Recorder(std::function<bool(size_t)> deliver = nullptr) : deliver_(std::move(deliver)) {}
  bool send(const nlohmann::ordered_json& message) {
    std::lock_guard lock(mutex_);
    size_t n = run_.events.size();
    run_.texts.push_back(message.dump());
    run_.events.push_back(json::parse(run_.texts.back()));
    changed_.notify_all();
    return !deliver_ || deliver_(n);
  }
  bool wait_events(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, orvu::test::scaled(limit),
                             [&] { return run_.events.size() >= n; });
  }
  StreamRun snapshot() {
    std::lock_guard lock(mutex_);
    return run_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  StreamRun run_;
  std::function<bool(size_t)> deliver_;
};

// Starts own_model_stream through the dispatcher; the future holds the answer.
inline std::future<core::Reply> start_stream(json body, const std::string& request_id,
                                             std::shared_ptr<Recorder> recorder) {
  auto promise = std::make_shared<std::promise<core::Reply>>();
  auto future = promise->get_future();
  core::Call call;
  call.command = "own_model_stream";
  call.args = {{"args", {{"body", std::move(body)}, {"request_id", request_id}}},
               {"onChunk", {{"__orvuChannel", 1}}}};
  call.respond = [promise](core::Reply r) { promise->set_value(std::move(r)); };
  call.open_channel = [recorder](const json& arg) -> std::optional<core::ChannelSender> {
    if (!arg.is_object() || !arg.contains("__orvuChannel")) return std::nullopt;
    return core::ChannelSender(
        [recorder](const nlohmann::ordered_json& m) { return recorder->send(m); });
  };
  EXPECT_TRUE(app::invoke_handler(std::move(call), nullptr));
  return future;
}

inline StreamRun run_stream(json body, const std::string& request_id = "req-1",
                            std::function<bool(size_t)> deliver = nullptr) {
  auto recorder = std::make_shared<Recorder>(std::move(deliver));
  auto future = start_stream(std::move(body), request_id, recorder);
  if (future.wait_for(orvu::test::scaled(20s)) != std::future_status::ready) {
    ADD_FAILURE() << "the stream did not end within 20 s";
    return recorder->snapshot();
  }
  StreamRun run = recorder->snapshot();
  run.reply = future.get();
  return run;
}

class OwnModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus: run under scripts/internal/test-session";
    core::set_credential_store_for_testing(std::make_shared<ProcessKeyring>());
    set_read_timeouts_for_testing(1500ms, 1500ms);
  }
  void TearDown() override {
    try {
      core::keyring_delete_entry(core::OWN_MODEL_KEYRING_KEY);
    } catch (...) {
    }
    core::set_credential_store_for_testing(nullptr);
    set_read_timeouts_for_testing(std::nullopt, std::nullopt);
  }

  // Saves a configuration through the command; fails the test on an error.
  json configure(const std::string& base_url, const std::string& model,
                 std::optional<std::string> key = std::nullopt) {
    json args = {{"config", {{"base_url", base_url}, {"model", model}}}};
    if (key) args["key"] = *key;
    return test::call_ok("own_model_set_config", {{"args", args}});
  }

  test::TempAppData app_{test::Database::NotPrepared};
};

}  // namespace orvu::ownmodel::testing
