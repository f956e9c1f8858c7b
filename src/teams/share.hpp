// Sharing a machine of the personal space, with its family and everything filed under it, into a
// team space: space_share_preview answers what would move (or why not) and changes nothing;
// space_share_machine moves it in one transaction and records every move in sync_moves.
//
// Thread safety: command bodies on worker threads. The preview takes only the database guard;
// the share holds the global sync lock (tried once) and the guard from the first read to the
// commit, and releases the guard before the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/command.hpp"
#include "core/json_record.hpp"

namespace orvu::teams {

struct SharePreviewArgs {
  std::optional<std::string> to_space;
  std::string equipment_key;
  static constexpr std::string_view record_name = "SharePreviewArgs";
  static constexpr auto fields() {
    using R = SharePreviewArgs;
    return std::tuple{json::optional("to_space", &R::to_space),
                      json::required("equipment_key", &R::equipment_key)};
  }
};

struct ShareMachineArgs {
  std::string to_space;
  std::string equipment_key;
  static constexpr std::string_view record_name = "ShareMachineArgs";
  static constexpr auto fields() {
    using R = ShareMachineArgs;
    return std::tuple{json::required("to_space", &R::to_space),
                      json::required("equipment_key", &R::equipment_key)};
  }
};

struct SharePreview {
  std::uint64_t documents = 0;
  std::uint64_t nodes = 0;
  std::uint64_t statements = 0;
  std::uint64_t cases = 0;
  std::uint64_t subsystems = 0;
  std::uint64_t links_removed = 0;
  std::uint64_t left_unfiled = 0;
  std::vector<std::string> machines;
  std::optional<std::string> family;
  bool family_itself = false;
  std::optional<std::string> refusal;

  static constexpr std::string_view record_name = "SharePreview";
  static constexpr auto fields() {
    using R = SharePreview;
    return std::tuple{json::required("documents", &R::documents),
                      json::required("nodes", &R::nodes),
                      json::required("statements", &R::statements),
                      json::required("cases", &R::cases),
                      json::required("subsystems", &R::subsystems),
                      json::required("links_removed", &R::links_removed),
                      json::required("left_unfiled", &R::left_unfiled),
                      json::required("machines", &R::machines),
                      json::required("family", &R::family),
                      json::required("family_itself", &R::family_itself),
                      json::required("refusal", &R::refusal)};
  }
};

// "the {} family", or "the {}" when the name already ends with the word family.
std::string family_phrase(std::string_view name);

SharePreview space_share_preview(const SharePreviewArgs& args);
SharePreview space_share_machine(const ShareMachineArgs& args, core::CallContext& call);

}  // namespace orvu::teams
