// The headless front-end: the program without a window. It reads one JSON call per line,
// {"id": <any>, "cmd": "<name>", "args": {...}}, dispatches each as a page call of the window
// "main" (calls run concurrently and may be answered out of order) and writes one line per
// answer, {"id": <same>, "ok": <reply>} or {"id": <same>, "error": "<text>"}. Events are written
// as {"event": "<name>", "payload": <JSON>}. An argument {"__orvuChannel": N} is a stream channel
// whose messages are written as "channel" event lines; a channel's sender waits while too many of
// its bytes are queued for a slow reader. At most MAX_CALLS_IN_FLIGHT calls are
// under way: reading waits for room. At the end of input it waits for the calls under way.
//
// Thread safety: write_line and write_answer may be called from any thread. Lines are written
// whole, in the order they were queued: by the shell's writer thread, or, for an answer that
// finds the output free, by the thread that answers (it holds no lock of the back end then).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "core/command.hpp"
#include "shell/channel_budget.hpp"
#include "shell/shell.hpp"

namespace orvu::shell {

inline constexpr std::size_t MAX_CALLS_IN_FLIGHT = 1024;

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(std::ostream& out);
  ~HeadlessShell() override;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool emit_to(std::string_view window, std::string_view event,
               const nlohmann::ordered_json& payload) override;
  std::vector<std::string> window_labels() override { return {"main"}; }
  bool destroy_window(std::string_view) override { return false; }
  bool focus_window(std::string_view label) override { return label == "main"; }
  bool close_window(std::string_view) override { return false; }

  void write_line(nlohmann::ordered_json line);
  // An answer line from the thread that answered the call: written at once by that thread when
  // nothing else is queued or being written, else queued. Never call it while holding a lock
  // that other work waits for: the output may block.
  void write_answer(nlohmann::ordered_json line);
  // A call was dispatched: its answer line (one with an "id") is on the way.
  void expect_answer();
  // {"event": "channel", "payload": {"channel": N, "message": ...}}, the message's keys in order.
  bool write_channel_message(uint64_t channel, const nlohmann::ordered_json& message);
  // Waits until every queued line is written and flushed.
  void drain();
  // The channel messages queued and not yet written.
  const ChannelBudget& channel_budget() const { return channel_budget_; }

 private:
  void write_loop();
  void serialize(nlohmann::ordered_json& line);

  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  struct Queued {
    nlohmann::ordered_json line;
    std::size_t channel_bytes = 0;  // held in channel_budget_ until written
  };
  std::deque<Queued> queue_;  // guarded by mutex_
  ChannelBudget channel_budget_;
  bool writing_ = false, stopping_ = false;  // guarded by mutex_
  bool writer_idle_ = false;                 // guarded by mutex_
  bool writer_timed_ = false;    // the writer waits a moment before it flushes; guarded by mutex_
  bool unflushed_ = false;       // lines written but not flushed; guarded by mutex_
  std::size_t outstanding_ = 0;  // answers not yet written; guarded by mutex_
  static constexpr std::chrono::microseconds BATCH_WAIT{500};
  std::ostream& out_;  // written by the writer thread only
  std::thread writer_;
};

// How a call line reaches the back end: the access check and the dispatcher. Returns false when
// the call was refused or not handled, with the error text to answer.
using CallSink = std::function<bool(core::Call call, std::string* refusal)>;

// Reads calls from in until its end, answers through the shell; returns the process exit code.
int run_headless(std::istream& in, const CallSink& sink, HeadlessShell& shell);

}  // namespace orvu::shell
