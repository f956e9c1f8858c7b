/*
 * Reads a call's arguments and builds the invalid-args errors that commands fail with. Every
 * lookup goes through find, which checks the parse errors recorded for the key before it looks in
 * the args object. channel hands the value it finds to the front end's open_channel callback, and
 * CallContext::channel defers to the call's own CallArgs.
 */
#include "core/command.hpp"

#include <fmt/format.h>

namespace orvu::core {

AppError invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return AppError::other(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

const nlohmann::json* CallArgs::find(std::string_view key) const {
  // A recorded duplicate-key message wins over the value, so the key fails even though args holds
  // a value under it.
  if (auto err = call_.arg_errors.find(std::string(key)); err != call_.arg_errors.end())
    throw invalid_args(key, call_.command, err->second);
  // Args that are not an object, such as null, read as if every key were absent, so optional reads
  // give their empty value.
  if (!call_.args.is_object()) return nullptr;
  auto it = call_.args.find(key);
  if (it == call_.args.end()) return nullptr;
  return &*it;
}

AppError CallArgs::missing(std::string_view key) const {
  return invalid_args(key, call_.command,
                      fmt::format("command {} missing required key {}", call_.command, key));
}

ChannelSender CallArgs::channel(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr) throw missing(key);
  // An absent callback and a callback that returns nullopt for the value both end in the same type
  // error below.
  if (call_.open_channel) {
    if (auto sender = call_.open_channel(*v)) return *sender;
  }
  throw invalid_args(key, call_.command, "invalid type: not a channel, expected a channel");
}

ChannelSender CallContext::channel(std::string_view key) const {
  if (args == nullptr)
    throw invalid_args(key, command, "invalid type: not a channel, expected a channel");
  return args->channel(key);
}

}  // namespace orvu::core
