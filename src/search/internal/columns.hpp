// Strict column reads for the search commands: a value of the wrong kind (a NULL title, an
// embedding stored as text) fails the command as a database error naming the column, instead
// of being read as something it is not.
//
// Thread safety: runs under the caller's database guard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/statement.hpp"

namespace orvu::search::columns {

// TEXT only.
std::string text(const db::Statement& st, int index);
// TEXT or NULL.
std::optional<std::string> optional_text(const db::Statement& st, int index);
// BLOB only; the bytes stay valid until the statement steps again.
std::span<const std::uint8_t> blob(const db::Statement& st, int index);
// INTEGER only.
std::int64_t integer(const db::Statement& st, int index);
// INTEGER or NULL.
std::optional<std::int64_t> optional_integer(const db::Statement& st, int index);

}  // namespace orvu::search::columns
