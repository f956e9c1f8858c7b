// Reading a plug-in operation's arguments through the record reader.
#pragma once

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_record.hpp"

namespace orvu::shell::plugins {

// "invalid args for `{op}`: {reader's message}"
template <class R>
R read_args(std::string_view op, const nlohmann::json& args) {
  try {
    return orvu::json::read<R>(args);
  } catch (const orvu::json::ReadError& e) {
    throw AppError::other(fmt::format("invalid args for `{}`: {}", op, e.what()));
  }
}

}  // namespace orvu::shell::plugins
