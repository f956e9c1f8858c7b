// Whether a chat record of a sync folder can be applied on this computer: a chat (or a chat's
// message, attachment or summary, through its session) may belong to a team space or a case
// that is not here yet, and then waits. The import asks this of every chat record; the
// start-over asks it of a commit's chat records before it replaces them.
//
// Thread safety: under the caller's database guard.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"

namespace orvu::syncimport {

// The bytes of a file of the folder by its "/"-separated path, none when it is absent.
using TryReadFile = std::function<std::optional<std::string>(std::string_view path)>;

// "space:<id>" or "case:<id>" naming what the record waits for; none when nothing is missing.
std::optional<std::string> chat_refs_present(const db::DbGuard& db, const TryReadFile& read,
                                             std::string_view table, const nlohmann::json& row);

}  // namespace orvu::syncimport
