// own_model_list_models: which models a server offers, asked from the settings form's address
// and key as typed. Reads and stores nothing.
//
// Thread safety: stateless; calls may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"

namespace orvu::ownmodel {

struct ListModelsArgs {
  std::string base_url;
  std::optional<std::string> key;

  static constexpr std::string_view record_name = "ListModelsArgs";
  static constexpr auto fields() {
    using R = ListModelsArgs;
    return std::tuple{json::required("base_url", &R::base_url), json::optional("key", &R::key)};
  }
};

// {"kind": "found", "models", "windows"}, {"kind": "refused", "status", "host"} or
// {"kind": "unreachable", "host", "message"}. Throws AppError for an address or key the request
// rules refuse, and when the client cannot be set up; nothing is sent then.
nlohmann::ordered_json own_model_list_models(const ListModelsArgs& args);

}  // namespace orvu::ownmodel
