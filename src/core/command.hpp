// The calling convention of commands: a call with its arguments and reply channel, the argument
// reader, and the handler signature. Handlers are plain synchronous functions that run on a
// worker thread of the runtime (two exceptions answer on the caller's thread) and may block.
//
// Thread safety: a Call is owned by one thread at a time; Responder may be called from any
// thread, exactly once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_record.hpp"

namespace orvu::shell {
class Shell;
}

namespace orvu::core {

// ok: value is the result; otherwise value is the error text as a JSON string.
struct Reply {
  bool ok = false;
  nlohmann::ordered_json value;
};
using Responder = std::function<void(Reply)>;

// A stream channel of the page (e.g. `onChunk`): messages go back to the caller in order, keys
// in their written order. False when the message could not be delivered (the page has gone);
// a front-end that learns this only later answers false from then on.
using ChannelSender = std::function<bool(const nlohmann::ordered_json& message)>;

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // Reader messages found while the call's text was parsed (duplicate keys), per argument key.
  std::map<std::string, std::string> arg_errors;
  std::string window = "main";
  Responder respond;
  // Opens a channel the page passed under an argument key; empty where the front-end has none.
  std::function<std::optional<ChannelSender>(const nlohmann::json& channel_arg)> open_channel;
  // The front-end writes the answer with json::write_json, so it may hold JSON text.
  bool takes_json_text = false;
};

// "invalid args `{key}` for command `{command}`: {message}"
AppError invalid_args(std::string_view key, std::string_view command, std::string_view message);

class CallArgs {
 public:
  explicit CallArgs(const Call& call) : call_(call) {}

  // Reads the argument under key (lower camel case) as T; fails with the invalid-args text.
  template <class T>
  T get(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr) {
      if constexpr (is_optional<T>::value)
        return T{};
      else
        throw missing(key);
    }
    try {
      return json::read<T>(*v);
    } catch (const json::ReadError& e) {
      throw invalid_args(key, call_.command, e.what());
    }
  }

  // A stream channel passed under key.
  ChannelSender channel(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  const nlohmann::json& raw() const { return call_.args; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  const nlohmann::json* find(std::string_view key) const;
  AppError missing(std::string_view key) const;
  const Call& call_;
};

// Sends an event (e.g. "sync-progress") to every window of the page.
using EventSender = std::function<void(std::string_view event, const nlohmann::json& payload)>;

struct CallContext {
  std::string_view command;
  std::string_view window;
  shell::Shell* shell = nullptr;   // the front-end's shell: windows, dialogs, hidden views
  EventSender events;              // empty where the front-end has no shell
  const CallArgs* args = nullptr;  // the call's own keys, for its stream channels
  bool takes_json_text = false;    // the answer may hold JSON text (core/json_text.hpp)

  // A stream channel the page passed under key (e.g. "onChunk").
  ChannelSender channel(std::string_view key) const;

  void emit(std::string_view event, const nlohmann::json& payload) const {
    if (events) events(event, payload);
  }
};

using Handler = std::function<nlohmann::ordered_json(const CallArgs&, CallContext&)>;

}  // namespace orvu::core
