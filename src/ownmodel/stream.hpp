// own_model_stream and own_model_cancel: a chat-completions request to the configured server,
// its answer passed on piece by piece as text (never splitting a UTF-8 character; the answer is
// not interpreted), and a cancel by request id that works before the stream has even started.
//
// Every stream that starts ends with exactly one of "finished", "cancelled", "refused" or
// "failed" on its channel; "chunk" events come only before it.
//
// Thread safety: any number of streams run at once, each on its own worker thread with its own
// connection. own_model_cancel may be called from any thread; the registry's lock is held only
// for look-ups and updates, never across a wait.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvu::ownmodel {

// Sends one event to the page; false when it could not be delivered (the page has gone).
using EventSink = std::function<bool(const nlohmann::ordered_json& event)>;

// Runs the stream to its end; every outcome goes to the sink.
void own_model_stream(const nlohmann::json& body, const std::string& request_id,
                      const EventSink& sink);

// Stops the stream with this id, or the one that will start with it.
void own_model_cancel(const std::string& request_id);

}  // namespace orvu::ownmodel
