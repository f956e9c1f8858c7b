#include "core/spaces.hpp"

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/sync_lock.hpp"
#include "db/holder.hpp"

namespace orvu::core {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A prepared statement finalized on every path.
class Statement {
 public:
  Statement(sqlite3* connection, const char* sql) {
    if (sqlite3_prepare_v2(connection, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the texts as ?1, ?2, ... and steps once: true when a row came back.
  template <class... Texts>
  bool first_row(Texts... texts) {
    if (statement_ == nullptr) return false;
    int index = 0;
    // An empty view may have no data pointer, which would bind NULL instead of ''.
    const bool bound =
        ((sqlite3_bind_text(statement_, ++index, texts.empty() ? "" : texts.data(),
                            static_cast<int>(texts.size()), SQLITE_TRANSIENT) == SQLITE_OK) &&
         ...);
    return bound && sqlite3_step(statement_) == SQLITE_ROW;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

std::string text_column(sqlite3_stmt* statement) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_team_space(sqlite3* connection, std::string_view space_id) {
  if (connection == nullptr) return false;
  Statement statement(connection, "SELECT kind = 'team' FROM organizations WHERE id = ?1");
  if (!statement.first_row(space_id)) return false;
  // NULL (a NULL kind) and 0 both read as false.
  return sqlite3_column_type(statement.get(), 0) != SQLITE_NULL &&
         sqlite3_column_int64(statement.get(), 0) != 0;
}

std::string workspace_scope_key(sqlite3* connection, std::string_view space_id) {
  if (!is_team_space(connection, space_id)) return WORKSPACE_SCOPE;
  std::string key = WORKSPACE_SCOPE;
  key += '@';
  key += space_id;
  return key;
}

SpaceFolder space_sync_dir(const std::filesystem::path& app_data_dir, std::string_view space_id,
                           bool is_team) {
  const std::filesystem::path base = app_data_dir / SYNC_DIR_NAME;
  if (!is_team) return SpaceFolder{std::string(space_id), base, false};
  if (!is_uuid(space_id)) throw AppError::other(NOT_A_TEAM_SPACE_TEXT);
  return SpaceFolder{std::string(space_id), base / TEAM_SPACES_DIR_NAME / std::string(space_id),
                     true};
}

SpaceFolder signed_in_space_dir(const std::filesystem::path& app_data_dir,
                                std::string_view space_id) {
  if (trim_unicode_space(space_id).empty()) throw AppError::other(NO_ONE_SIGNED_IN_TEXT);
  bool is_team = false;
  {
    db::DbGuard guard = db::db_lock();
    if (guard.connection() == nullptr) {
      guard.release();
      db::db_not_initialized();
    }
    is_team = is_team_space(guard.connection(), space_id);
  }
  return space_sync_dir(app_data_dir, space_id, is_team);
}

std::optional<SpaceRole> role_name_index(std::string_view role) {
  if (role == "owner") return SpaceRole::Owner;
  if (role == "member") return SpaceRole::Member;
  if (role == "reader") return SpaceRole::Reader;
  return std::nullopt;
}

std::optional<SpaceRole> space_role(sqlite3* connection, std::string_view space_id,
                                    std::string_view user_id) {
  if (connection == nullptr) return std::nullopt;
  {
    Statement host(connection,
                   "SELECT role FROM space_host_me WHERE space_id = ?1 AND user_id = ?2");
    if (host.first_row(space_id, user_id)) {
      switch (sqlite3_column_type(host.get(), 0)) {
        case SQLITE_TEXT:
          return role_name_index(text_column(host.get()));
        case SQLITE_NULL:
          // The host no longer lists them: that overrides the team's own member list.
          return std::nullopt;
        default:
          break;  // a role that is no text reads as a failed query: ask the member list
      }
    }
  }
  Statement member(connection,
                   "SELECT role FROM space_members WHERE space_id = ?1 AND user_id = ?2 AND "
                   "status = 'active'");
  if (!member.first_row(space_id, user_id) || sqlite3_column_type(member.get(), 0) != SQLITE_TEXT)
    return std::nullopt;
  return role_name_index(text_column(member.get()));
}

void space_guard(std::string_view space_id) {
  const std::optional<std::string> signed_in = registry_context();
  if (!signed_in) throw AppError::other(NO_ONE_SIGNED_IN_TEXT);
  // The personal space passes without the database.
  if (space_id == *signed_in) return;
  bool has_role = false;
  try {
    db::DbGuard guard = db::db_lock();
    sqlite3* connection = guard.connection();
    has_role = connection != nullptr && is_team_space(connection, space_id) &&
               space_role(connection, space_id, *signed_in).has_value();
  } catch (const AppError&) {
    // Nested access and the like: the space cannot be shown to be theirs.
  }
  if (!has_role) throw AppError::other(NOT_YOUR_SPACE_TEXT);
}

}  // namespace orvu::core
