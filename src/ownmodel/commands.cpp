/*
 * Binds the own-model operations to command names in a command table, each with the argument
 * record its payload is read into. Streaming opens the call's "onChunk" channel and forwards each
 * event from own_model_stream to it, handing the channel's result back to the stream. Cancelling
 * passes on only the request id.
 */
#include "ownmodel/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "ownmodel/config.hpp"
#include "ownmodel/listing.hpp"
#include "ownmodel/stream.hpp"
#include "ownmodel/window.hpp"

namespace orvu::ownmodel {

namespace {

using ordered = nlohmann::ordered_json;

struct StreamArgs {
  nlohmann::json body;
  std::string request_id;

  static constexpr std::string_view record_name = "StreamArgs";
  static constexpr auto fields() {
    using R = StreamArgs;
    return std::tuple{json::required("body", &R::body),
                      json::required("request_id", &R::request_id)};
  }
};

// Both arguments are checked before anything is sent or registered.
void stream(const StreamArgs& args, core::CallContext& call) {
  // The channel lives on this frame and the callback holds it by reference, so the callback is
  // usable only while own_model_stream is running.
  core::ChannelSender channel = call.channel("onChunk");
  own_model_stream(args.body, args.request_id,
                   [&channel](const ordered& event) { return channel(event); });
}

struct CancelArgs {
  std::string request_id;

  static constexpr std::string_view record_name = "CancelArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("requestId", &CancelArgs::request_id)};
  }
};

}  // namespace

void register_ownmodel_commands(core::CommandTable& table) {
  table.add<core::NoArgs>("own_model_status", own_model_status);
  table.add<SetConfigArgs>("own_model_set_config", own_model_set_config);
  table.add<core::NoArgs>("own_model_forget", own_model_forget);
  table.add<ListModelsArgs>("own_model_list_models", own_model_list_models);
  table.add<StreamArgs>("own_model_stream", stream);
  table.add<core::TopLevel<CancelArgs>>(
      "own_model_cancel", [](const CancelArgs& args) { own_model_cancel(args.request_id); });
  table.add<core::NoArgs>("own_model_window", [] { return json::write(own_model_window()); });
}

}  // namespace orvu::ownmodel
