#include "shell/headless/headless.hpp"

#include <condition_variable>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"

namespace orvu::shell {

namespace {

constexpr const char* BAD_LINE =
    "invalid call line: expected {\"id\": ..., \"cmd\": \"<name>\", \"args\": {...}}";

class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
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

}  // namespace

void HeadlessShell::write_line(const nlohmann::json& line) {
  // Replace rather than throw on text that is not UTF-8: a reply must never end the process.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
}

bool HeadlessShell::write_channel_message(uint64_t channel, const nlohmann::ordered_json& message) {
  nlohmann::ordered_json line = {{"event", "channel"},
                                 {"payload", {{"channel", channel}, {"message", message}}}};
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
  return static_cast<bool>(out_);
}

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  write_line({{"event", event}, {"payload", payload}});
}

bool HeadlessShell::emit_to(std::string_view window, std::string_view event,
                            const nlohmann::json& payload) {
  if (window != "main") return false;
  emit(event, payload);
  return true;
}

int run_headless(std::istream& in, const CallSink& sink, HeadlessShell& shell) {
  InFlight in_flight;
  std::string line;
  while (std::getline(in, line)) {
    if (blank(line)) continue;
    nlohmann::json id = nullptr;
    auto fail = [&](const std::string& text) { shell.write_line({{"id", id}, {"error", text}}); };

    json::LenientParse parsed;
    try {
      parsed = json::parse_reporting_duplicates(line);
    } catch (const AppError& e) {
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
    call.open_channel = [&shell](const nlohmann::json& arg) -> std::optional<core::ChannelSender> {
      auto channel = channel_number(arg);
      if (!channel) return std::nullopt;
      return core::ChannelSender([&shell, n = *channel](const nlohmann::ordered_json& message) {
        return shell.write_channel_message(n, message);
      });
    };
    in_flight.add();
    call.respond = [&shell, &in_flight, id](core::Reply reply) {
      if (reply.ok)
        shell.write_line({{"id", id}, {"ok", std::move(reply.value)}});
      else
        shell.write_line({{"id", id}, {"error", std::move(reply.value)}});
      in_flight.done();
    };
    std::string refusal;
    if (!sink(std::move(call), &refusal)) {
      shell.write_line({{"id", id}, {"error", refusal}});
      in_flight.done();
    }
  }
  in_flight.wait_idle();
  return 0;
}

}  // namespace orvu::shell
