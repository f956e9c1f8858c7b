#include "shell/headless/headless.hpp"

#include <condition_variable>
#include <new>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_memory.hpp"
#include "core/json_strict.hpp"
#include "core/json_text.hpp"

namespace orvu::shell {

namespace {

constexpr const char* BAD_LINE =
    "invalid call line: expected {\"id\": ..., \"cmd\": \"<name>\", \"args\": {...}}";

using ordered = nlohmann::ordered_json;

// Bounds the calls under way, so that a caller who writes faster than the commands answer waits
// instead of growing the process without limit.
class InFlight {
 public:
  void add() {
    std::unique_lock lock(mutex_);
    wait_for_room(lock);
    ++count_;
  }
  // The reader is woken only once half the room is free again, not for every answer: a pipe of
  // short calls would otherwise trade a wake-up for every line.
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    if (waiting_ && (count_ == 0 || (full_ && count_ <= MAX_CALLS_IN_FLIGHT / 2)))
      room_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    room_.wait(lock, [&] { return count_ == 0; });
    waiting_ = false;
  }

 private:
  void wait_for_room(std::unique_lock<std::mutex>& lock) {
    if (count_ < MAX_CALLS_IN_FLIGHT) return;
    waiting_ = full_ = true;
    room_.wait(lock, [&] { return count_ <= MAX_CALLS_IN_FLIGHT / 2; });
    waiting_ = full_ = false;
  }

  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t count_ = 0;
  bool waiting_ = false, full_ = false;  // the reading thread waits
};

// The channel number of an argument {"__orvuChannel": N}, as the page's bridge writes it.
std::optional<uint64_t> channel_number(const nlohmann::json& arg) {
  if (!arg.is_object()) return std::nullopt;
  auto it = arg.find("__orvuChannel");
  if (it == arg.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

bool blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// The top-level "id" of a line that does not parse as a whole, when it comes before the fault,
// so that the caller learns which call failed.
class IdFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<nlohmann::json> id;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(nlohmann::json v) {
    if (at_id_ && depth_ == 1 && !id) id = std::move(v);
    at_id_ = false;
    return true;
  }
  bool open() {
    at_id_ = false;
    return ++depth_ <= json::MAX_NESTING;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

// About the bytes a message takes when written: its texts and a little for everything else.
std::size_t approx_bytes(const ordered& value) {
  std::size_t n = 8;
  if (value.is_string()) return n + value.get_ref<const std::string&>().size();
  if (value.is_structured())
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (value.is_object()) n += it.key().size();
      n += approx_bytes(*it);
    }
  return n;
}

nlohmann::json salvage_id(const std::string& line) {
  IdFinder finder;
  nlohmann::json::sax_parse(line, &finder, nlohmann::json::input_format_t::json, false);
  return finder.id.value_or(nullptr);
}

}  // namespace

HeadlessShell::HeadlessShell(std::ostream& out) : out_(out), writer_([this] { write_loop(); }) {}

HeadlessShell::~HeadlessShell() {
  channel_budget_.stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void HeadlessShell::write_line(ordered line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Queued{std::move(line), 0});
    wake = writer_idle_;
  }
  if (wake) wake_.notify_one();
}

void HeadlessShell::write_answer(ordered line) {
  std::unique_lock lock(mutex_);
  if (writing_ || !queue_.empty()) {
    // The line waits its turn behind what is queued or being written.
    queue_.push_back(Queued{std::move(line), 0});
    const bool wake = writer_idle_;
    lock.unlock();
    if (wake) wake_.notify_one();
    return;
  }
  // The output is free: this thread writes the line itself, which saves waking the writer
  // thread (on a virtual machine that wake-up costs more than the whole call).
  if (outstanding_ > 0) --outstanding_;
  writing_ = true;
  lock.unlock();
  serialize(line);
  lock.lock();
  unflushed_ = true;
  if (queue_.empty() && outstanding_ == 0) {
    lock.unlock();
    out_.flush();
    lock.lock();
    if (queue_.empty()) unflushed_ = false;
  }
  writing_ = false;
  // Whatever is left (lines queued meanwhile, a flush while answers are still to come) is the
  // writer thread's; it is woken only from its untimed wait.
  const bool wake = writer_idle_ && !writer_timed_ && (unflushed_ || !queue_.empty() || stopping_);
  if (!unflushed_) drained_.notify_all();
  lock.unlock();
  if (wake) wake_.notify_one();
}

void HeadlessShell::expect_answer() {
  std::lock_guard lock(mutex_);
  ++outstanding_;
}

void HeadlessShell::drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return queue_.empty() && !writing_ && !unflushed_; });
}

// Written straight into the stream, never built whole first: a large answer costs no second copy
// of its text. Text that is not UTF-8 is replaced rather than thrown on: a reply must never end
// the process. The serialiser allocates nothing that grows with the answer.
void HeadlessShell::serialize(ordered& line) {
  json::write_json(out_, line);
  json::release(line);
  out_ << '\n';
}

// The writer thread writes the lines that queue up while the output is taken, and every event
// and channel line, so that no worker waits on the output for those. It flushes once it has
// caught up and no answer is outstanding, which answers an interactive caller at once; while
// calls are still under way it gives them a moment to add their lines to the same write.
void HeadlessShell::write_loop() {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !writing_ && (stopping_ || !queue_.empty()); };
  auto flushable = [&] { return !writing_ && unflushed_; };
  for (;;) {
    writer_idle_ = true;
    if (unflushed_ && outstanding_ > 0 && !ready()) {
      writer_timed_ = true;
      wake_.wait_for(lock, BATCH_WAIT, ready);
      writer_timed_ = false;
    }
    if (flushable() && !ready()) {
      writing_ = true;  // drain() waits for this flush too
      lock.unlock();
      out_.flush();
      lock.lock();
      writing_ = false;
      unflushed_ = false;
      drained_.notify_all();
      continue;
    }
    wake_.wait(lock, [&] { return ready() || flushable(); });
    writer_idle_ = false;
    if (!ready()) continue;
    if (queue_.empty()) break;  // stopping, with everything written
    ordered line = std::move(queue_.front().line);
    const std::size_t channel_bytes = queue_.front().channel_bytes;
    queue_.pop_front();
    if (line.contains("id") && outstanding_ > 0) --outstanding_;
    writing_ = true;
    lock.unlock();
    serialize(line);
    if (channel_bytes != 0) channel_budget_.release(channel_bytes);
    lock.lock();
    writing_ = false;
    unflushed_ = true;
  }
  out_.flush();
  drained_.notify_all();
}

bool HeadlessShell::write_channel_message(uint64_t channel, const ordered& message) {
  ordered payload;
  payload["channel"] = channel;
  payload["message"] = message;
  ordered line;
  line["event"] = "channel";
  line["payload"] = std::move(payload);
  const std::size_t bytes = approx_bytes(message);
  if (!channel_budget_.acquire(bytes, CHANNEL_PATIENCE)) return false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Queued{std::move(line), bytes});
    wake = writer_idle_;
  }
  if (wake) wake_.notify_one();
  return true;
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  ordered line;
  line["event"] = event;
  line["payload"] = payload;
  write_line(std::move(line));
}

bool HeadlessShell::emit_to(std::string_view window, std::string_view event,
                            const nlohmann::ordered_json& payload) {
  if (window != "main") return false;
  emit(event, payload);
  return true;
}

int run_headless(std::istream& in, const CallSink& sink, HeadlessShell& shell) {
  InFlight in_flight;
  auto answer = [&shell](const nlohmann::json& id, const char* key, ordered value) {
    ordered out = json::ordered_object(2);
    out["id"] = id;
    out[key] = std::move(value);
    shell.write_line(std::move(out));
  };
  auto answer_from_worker = [&shell](const nlohmann::json& id, const char* key, ordered value) {
    ordered out = json::ordered_object(2);
    out["id"] = id;
    out[key] = std::move(value);
    shell.write_answer(std::move(out));
  };
  std::string line;
  while (std::getline(in, line)) {
    if (blank(line)) continue;
    nlohmann::json id = nullptr;
    auto fail = [&](const std::string& text) { answer(id, "error", text); };

    json::LenientParse parsed;
    try {
      parsed = json::parse_reporting_duplicates(line);
    } catch (const AppError& e) {
      id = salvage_id(line);
      fail(std::string(BAD_LINE) + ": " + e.detail());
      continue;
    }
    const nlohmann::json& value = parsed.value;
    if (!value.is_object()) {
      fail(BAD_LINE);
      continue;
    }
    if (auto it = value.find("id"); it != value.end()) id = *it;
    auto cmd = value.find("cmd");
    auto args = value.find("args");
    bool top_level_duplicate = false;
    core::Call call;
    for (const auto& dup : parsed.duplicates) {
      if (dup.path.empty()) {
        top_level_duplicate = true;
      } else if (dup.path[0] == "args") {
        // A duplicate inside an argument fails that argument when the command reads it.
        const std::string& key = dup.path.size() >= 2 ? dup.path[1] : dup.key;
        call.arg_errors.emplace(key, "duplicate field `" + dup.key + "`");
      }
    }
    if (value.find("id") == value.end() || cmd == value.end() || !cmd->is_string() ||
        (args != value.end() && !args->is_object()) || top_level_duplicate) {
      fail(BAD_LINE);
      continue;
    }
    call.command = cmd->get<std::string>();
    call.args = args == value.end() ? nlohmann::json::object() : *args;
    call.window = "main";
    call.takes_json_text = true;
    call.open_channel = [&shell](const nlohmann::json& arg) -> std::optional<core::ChannelSender> {
      auto channel = channel_number(arg);
      if (!channel) return std::nullopt;
      return core::ChannelSender([&shell, n = *channel](const ordered& message) {
        return shell.write_channel_message(n, message);
      });
    };
    in_flight.add();
    shell.expect_answer();
    call.respond = [answer_from_worker, &in_flight, id](core::Reply reply) {
      answer_from_worker(id, reply.ok ? "ok" : "error", std::move(reply.value));
      in_flight.done();
    };
    std::string refusal;
    if (!sink(std::move(call), &refusal)) {
      answer(id, "error", refusal);
      in_flight.done();
    }
  }
  in_flight.wait_idle();
  shell.drain();
  return 0;
}

}  // namespace orvu::shell
