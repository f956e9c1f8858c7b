/*
 * The call bridge between a web page and native code: two page scripts, and the native helpers
 * that read the page's calls and build the answers. The first script puts a frozen `__ORVU__`
 * object into the top frame, and its `invoke` sends each call as a JSON string in a `__orvu_call`
 * DOM event. The second script passes that string, with `location.origin`, to the `orvu` message
 * handler and turns the answer into a `__orvu_reply` event, which is matched to the waiting
 * promise by id. On the native side, parse_page_call reads the call, is_local_top_frame checks
 * where it came from, and reply_text builds the answer. Events and channel messages go back as
 * script text from emit_script and channel_script, which call `__emit` and `__channel`.
 */
#include "shell/gtk/bridge.hpp"

#include "context/description.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"

namespace orvu::gtk {

// Runs only in the top frame, and only once. A reply with an unknown id is ignored. listen asks
// native code for an event name only when it gets its first handler, and unlisten releases the
// name when its last handler goes. A throwing handler is logged, so the others still run. The
// object is frozen and defined as neither writable nor configurable.
const char* const BRIDGE_PAGE_SCRIPT = R"JS((() => {
  'use strict';
  if (window !== window.top || window.__ORVU__) return;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  let nextListener = 1;
  document.addEventListener('__orvu_reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({id, cmd: String(cmd), args: args === undefined ? {} : args});
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, {resolve, reject});
      document.dispatchEvent(new CustomEvent('__orvu_call', {detail: text}));
    });
  }
  function channel(onMessage) {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return {__orvuChannel: id, close() { channels.delete(id); }};
  }
  function listen(event, handler) {
    const name = String(event);
    let handlers = listeners.get(name);
    const first = !handlers;
    if (first) {
      handlers = new Map();
      listeners.set(name, handlers);
    }
    const key = nextListener++;
    handlers.set(key, handler);
    const ready = first ? invoke('plugin:event|listen', {event: name}) : Promise.resolve(null);
    ready.catch(() => {});
    const unlisten = () => {
      const current = listeners.get(name);
      if (!current || !current.delete(key)) return;
      if (current.size === 0) {
        listeners.delete(name);
        invoke('plugin:event|unlisten', {event: name}).catch(() => {});
      }
    };
    unlisten.ready = ready;
    return unlisten;
  }
  function emitLocal(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try { handler({event, payload}); } catch (err) { console.error(err); }
    }
  }
  function channelMessage(id, message) {
    const onMessage = channels.get(id);
    if (!onMessage) return;
    try { onMessage(message); } catch (err) { console.error(err); }
  }
  Object.defineProperty(window, '__ORVU__', {
    value: Object.freeze({invoke, listen, channel, __emit: emitLocal, __channel: channelMessage}),
    writable: false,
    configurable: false,
  });
})();)JS";

// Only in the top frame, and only when the `orvu` handler exists. A rejected post is dropped, so
// that call's promise stays pending.
const char* const BRIDGE_ISOLATED_SCRIPT = R"JS((() => {
  'use strict';
  if (window !== window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvu;
  if (!handler) return;
  document.addEventListener('__orvu_call', (e) => {
    if (typeof e.detail !== 'string') return;
    handler.postMessage({call: e.detail, origin: location.origin}).then(
      (reply) => document.dispatchEvent(new CustomEvent('__orvu_reply', {detail: String(reply)})),
      () => {});
  });
})();)JS";

// id may be any JSON value, cmd must be a string, and args is optional but must be an object. For
// `{"args":{"a":{"b":1,"b":2}}}` the duplicate's path is ["args","a"], so argument "a" gets
// "duplicate field `b`". A duplicate in the call's own frame, such as two "id" fields, gives
// nullopt. Duplicates under other top-level fields leave the call unchanged.
std::optional<PageCall> parse_page_call(std::string_view text) {
  json::LenientParse parsed;
  try {
    parsed = json::parse_reporting_duplicates(text);
  } catch (const AppError&) {
    return std::nullopt;
  }
  const nlohmann::json& value = parsed.value;
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto cmd = value.find("cmd");
  auto args = value.find("args");
  if (id == value.end() || cmd == value.end() || !cmd->is_string()) return std::nullopt;
  if (args != value.end() && !args->is_object()) return std::nullopt;
  PageCall call;
  call.id = *id;
  call.cmd = cmd->get<std::string>();
  if (args != value.end()) call.args = *args;
  for (const auto& dup : parsed.duplicates) {
    // A duplicate inside an argument fails that argument when the command reads it; one in the
    // call's own frame makes the call unreadable.
    if (dup.path.empty()) return std::nullopt;
    if (dup.path[0] == "args") {
      const std::string& key = dup.path.size() >= 2 ? dup.path[1] : dup.key;
      call.arg_errors.emplace(key, "duplicate field `" + dup.key + "`");
    }
  }
  return call;
}

// Both checks must pass: the reported origin equals PAGE_ORIGIN, and the view's URI is that origin
// followed by nothing, '/', '?' or '#'.
bool is_local_top_frame(std::string_view reported_origin, std::string_view view_uri) {
  if (reported_origin != context::PAGE_ORIGIN) return false;
  if (!view_uri.starts_with(context::PAGE_ORIGIN)) return false;
  std::string_view rest = view_uri.substr(context::PAGE_ORIGIN.size());
  // "orvu-app://localhost.evil/" shares the prefix but not the origin.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string to_json_text(const nlohmann::json& value) {
  // Invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII text is kept as it is.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For example, id 7, ok true and value 42 give {"id":7,"ok":true,"value":42}. The page resolves
// the promise with "value" or rejects it with "error".
std::string reply_text(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
  nlohmann::json reply = {{"id", id}, {"ok", ok}};
  reply[ok ? "value" : "error"] = value;
  return to_json_text(reply);
}

// Reads the {__orvuChannel: id} object made by the page's channel(). The sign is checked before
// reading as uint64, so -1 gives nullopt.
std::optional<uint64_t> channel_id(const nlohmann::json& arg) {
  if (!arg.is_object()) return std::nullopt;
  auto it = arg.find("__orvuChannel");
  if (it == arg.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
  return it->get<uint64_t>();
}

// For example, "note:saved" and "a/b-c_1" pass, while "a b" and "x.y" fail.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The event name is written as a JSON string. The script does nothing on a page without
// `__ORVU__`.
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__ORVU__&&window.__ORVU__.__emit(" + to_json_text(std::string(event)) + "," +
         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

std::string channel_script(uint64_t channel, const nlohmann::ordered_json& message) {
  return "window.__ORVU__&&window.__ORVU__.__channel(" + std::to_string(channel) + "," +
         message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

}  // namespace orvu::gtk
