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

ordered stream(const core::CallArgs& call, core::CallContext&) {
  // Both arguments are checked before anything is sent or registered.
  auto args = call.get<StreamArgs>("args");
  core::ChannelSender channel = call.channel("onChunk");
  own_model_stream(args.body, args.request_id,
                   [&channel](const ordered& event) { return channel(event); });
  return nullptr;
}

ordered cancel(const core::CallArgs& call, core::CallContext&) {
  own_model_cancel(call.get<std::string>("requestId"));
  return nullptr;
}

}  // namespace

void register_ownmodel_commands(core::CommandTable& table) {
  table.add_raw("own_model_status", [](const core::CallArgs&, core::CallContext&) -> ordered {
    return json::write(own_model_status());
  });
  table.add<SetConfigArgs>("own_model_set_config", own_model_set_config);
  table.add_raw("own_model_forget", [](const core::CallArgs&, core::CallContext&) -> ordered {
    own_model_forget();
    return nullptr;
  });
  table.add<ListModelsArgs>("own_model_list_models", own_model_list_models);
  table.add_raw("own_model_stream", stream);
  table.add_raw("own_model_cancel", cancel);
  table.add_raw("own_model_window", [](const core::CallArgs&, core::CallContext&) -> ordered {
    return json::write(own_model_window());
  });
}

}  // namespace orvu::ownmodel
