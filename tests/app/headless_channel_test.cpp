// The headless front-end's stream channels with a reader that stops reading: the sender waits
// for room instead of the queue growing without bound, and nothing is lost or reordered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/headless/headless.hpp"
#include "support/time_scale.hpp"

namespace orvu::shell {
namespace {

using namespace std::chrono_literals;

// An output that takes nothing until released.
class HeldOutput : public std::streambuf {
 public:
  // The flag is flipped under the lock and the waiters are woken after it is dropped. Every
  // blocked xsputn then proceeds, and all later writes pass straight through.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 protected:
  // A single character goes through xsputn, so it blocks the same way. For eof it returns not_eof,
  // which signals success without writing anything.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  // Every write waits here until release. Until then the sender stays stuck inside
  // write_channel_message.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    written_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  std::string written_;
};

// Sends 48 messages of about 1,048,576 bytes each to a reader that takes nothing. The sender must
// block once the shell's channel budget is full, and after release every message must arrive in
// order.
TEST(HeadlessChannel, AReaderThatStopsHoldsBackTheSenderNotMemory) {
  HeldOutput held;
  std::ostream out(&held);
  constexpr int MESSAGES = 48;
  const std::string piece(1 << 20, 'x');
  std::atomic<int> sent{0};
  {
    HeadlessShell shell(out);
    std::thread sender([&] {
      for (int i = 0; i < MESSAGES; ++i) {
        nlohmann::ordered_json message = {{"kind", "chunk"}, {"text", std::to_string(i) + piece}};
        if (!shell.write_channel_message(7, message)) break;
        ++sent;
      }
    });
    // Waits until the sender is blocked waiting for budget, or until everything was sent. The next
    // check then tells the two cases apart.
    ASSERT_TRUE(orvu::test::wait_until(
        [&] { return shell.channel_budget().waiting() > 0 || sent == MESSAGES; }, 120s));
    EXPECT_LT(sent.load(), MESSAGES);
    // The bytes held by the shell never exceed CHANNEL_BYTES_ON_THE_WAY while the reader is
    // stopped.
    EXPECT_LE(shell.channel_budget().held(), CHANNEL_BYTES_ON_THE_WAY);
    held.release();
    sender.join();
    // Flushes the queued messages before the shell is destroyed at the end of the scope.
    shell.drain();
  }
  EXPECT_EQ(sent.load(), MESSAGES);
  std::istringstream lines(held.text());
  std::string line;
  int next = 0;
  // Each output line is one message. Its text must begin with its own index, so a lost or
  // reordered message breaks the sequence.
  while (std::getline(lines, line)) {
    auto value = nlohmann::json::parse(line);
    ASSERT_EQ(value["payload"]["channel"], 7);
    EXPECT_EQ(value["payload"]["message"]["text"], std::to_string(next) + piece);
    ++next;
  }
  EXPECT_EQ(next, MESSAGES);
}

}  // namespace
}  // namespace orvu::shell
