// own_model_window: the configured model's context window in tokens, asked of up to three
// endpoints in turn (the model list under the base address, then, for a ".../v1" address, the
// running-model list and the properties on the server root). The first usable number wins.
//
// Thread safety: stateless; calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvu::ownmodel {

// Equal after completing each name without a colon with ":latest".
bool model_names_match(std::string_view running, std::string_view configured);

// None when nothing usable came back or no model is configured. Throws AppError when the app
// data folder is unknown, the stored key may not travel to the address, or the client cannot be
// set up.
std::optional<std::uint32_t> own_model_window();

}  // namespace orvu::ownmodel
