// Version-4 UUIDs in canonical lower-case text.
//
// Thread safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvu::core {

std::string new_uuid_v4();

}  // namespace orvu::core
