// SYNC_TABLES: the one static description of the database tables whose rows travel between
// machines as record files. Its order is the export order; passes that remove a space's rows walk
// it backwards so that children go before their parents.
//
// Thread safety: constant data; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace orvu::db {

struct SyncTable {
  // Also the folder name under records/, tombstones/, restored/, moved/.
  std::string_view name{};
  std::optional<std::string_view> ts_column{};
  // The record id: their values joined with "|", in this order.
  std::span<const std::string_view> key_columns{};
  // SQL conditions; ?1 stands for the space id.
  std::string_view scope{};
  std::optional<std::string_view> remove_scope{};       // the knowledge tables
  std::optional<std::string_view> case_remove_scope{};  // cases, chats, workflow profiles
  std::span<const std::string_view> local_columns{};
  std::span<const std::string_view> natural_key{};
  std::string_view noun{};
  bool upsert = false;
  bool chat = false;  // travels only when chats do
  bool keeps_trash = false;
  // What is particular to a table, for the export and import to ask instead of its name:
  bool chat_child = false;     // a row of one chat session (session_id), in that chat's space
  bool case_chat = false;      // a chat session, which may belong to a case and to a space
  bool index_twins = false;    // the same index may stand under another key (its natural key)
  bool document_file = false;  // a document, whose stored file travels with it
  // An attachment, whose stored file travels with it; only when attachments travel.
  bool attachment_file = false;
};

inline constexpr std::size_t SYNC_TABLE_COUNT = 21;
extern const std::array<SyncTable, SYNC_TABLE_COUNT> SYNC_TABLES;

// The row whose name equals name exactly, or nullptr for a table that does not sync.
const SyncTable* synced_table_spec(std::string_view name);

}  // namespace orvu::db
