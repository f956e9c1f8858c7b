// The database set-up: opens orvu.db, stores the connection in the holder and brings the
// database into its current shape. Runs at every start; every step changes nothing when its
// work is already done.
//
// Thread safety: runs once, on the main thread, before any command is served.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvu::db {

extern const std::string_view SCHEMA_SQL;
extern const std::string_view SEED_SQL;

inline constexpr const char* DB_FILE_NAME = "orvu.db";
inline constexpr const char* SEED_FILE_NAME = "seed.sql";

// Throws AppError when a step that ends the start fails.
void setup_database();

}  // namespace orvu::db
