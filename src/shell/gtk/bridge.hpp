// The page bridge: the scripts injected into the top frame of every web view, and the pure
// parts of a page call (reading it, deciding where it came from, writing the reply).
//
// The page sees window.__ORVU__ with invoke(cmd, args) -> Promise, listen(event, handler) ->
// unlisten function (its `ready` promise settles when the back end has the listener), and
// channel(onMessage) -> {"__orvuChannel": id}, an argument value through which a command streams
// messages back in order. The page's world has no message handler of its own: a call goes as a
// DOM event to a script in an isolated world of the top frame, which adds the frame's origin and
// posts it to the handler. Subframes get neither script, so they cannot call at all; a page of
// another origin can, but its calls are refused.
//
// Thread safety: stateless functions; the scripts are constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvu::gtk {

inline constexpr const char* BRIDGE_WORLD = "orvu-bridge";
inline constexpr const char* BRIDGE_HANDLER = "orvu";

extern const char* const BRIDGE_PAGE_SCRIPT;      // the page's world
extern const char* const BRIDGE_ISOLATED_SCRIPT;  // the isolated world

struct PageCall {
  nlohmann::json id;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  std::map<std::string, std::string> arg_errors;  // duplicate keys, per argument key
};

// The call text that the page's script wrote: {"id": n, "cmd": "...", "args": {...}}; nullopt
// when it is not such a call.
std::optional<PageCall> parse_page_call(std::string_view text);

// Whether a message comes from the top frame of a page of the program's own origin: the origin
// that the isolated script reports and the address of the web view must both be ours.
bool is_local_top_frame(std::string_view reported_origin, std::string_view view_uri);

// {"id": id, "ok": true, "value": value} or {"id": id, "ok": false, "error": text}.
std::string reply_text(const nlohmann::json& id, bool ok, const nlohmann::json& value);

// The channel number of an argument value {"__orvuChannel": n}; nullopt for anything else.
std::optional<uint64_t> channel_id(const nlohmann::json& arg);

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
bool is_valid_event_name(std::string_view name);

// Scripts that deliver to the page's world.
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload);
std::string channel_script(uint64_t channel, const nlohmann::ordered_json& message);

// A JSON text that is safe to embed in a script (invalid UTF-8 replaced).
std::string to_json_text(const nlohmann::json& value);

}  // namespace orvu::gtk
