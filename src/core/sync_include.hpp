// What a space's sync carries beyond its records: documents, chats and attachments. Kept in the
// space's git configuration and read by the export and the pending counts.
#pragma once

#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"

namespace orvu::core {

struct SyncInclude {
  bool documents = false;
  bool chats = false;
  bool attachments = false;
  bool operator==(const SyncInclude&) const = default;

  static constexpr std::string_view record_name = "SyncInclude";
  static constexpr auto fields() {
    using R = SyncInclude;
    return std::tuple{json::required("documents", &R::documents),
                      json::required("chats", &R::chats),
                      json::required("attachments", &R::attachments)};
  }
};

}  // namespace orvu::core
