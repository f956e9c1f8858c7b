/*
 * Builds the JSON answer for one pending change, showing both sides. git_sync_change_detail
 * resolves the signed-in space folder, takes the database guard and branches on the table
 * argument. For "workspace", it reads the local file and the repository working-copy file, as text
 * when the type is text and small enough, otherwise as a note. For any other table, it splits the
 * id into key columns, loads the local row from the database and the remote row from the
 * repository's record file. Both branches answer the same five keys, with unused ones null.
 */
#include "gitsync/change_detail.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "core/text.hpp"
#include "db/holder.hpp"
#include "db/spaces.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/pending_changes.hpp"
#include "gitsync/view_texts.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/vocabulary.hpp"

namespace orvu::gitsync {

namespace {

namespace fs = std::filesystem;

// 512 KiB: text files up to this size are shown in full; larger ones get a note instead.
constexpr std::uintmax_t SHOWN_TEXT_MAX = 524288;

struct Side {
  std::optional<std::string> text;
  std::optional<std::string> note;
};

// If the size cannot be read, the side has neither text nor note; the same holds when the read
// itself fails. Invalid UTF-8 is replaced rather than refused.
Side read_side(const fs::path& path, bool text_kind, std::string_view label) {
  Side side;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return side;
  if (text_kind && size <= SHOWN_TEXT_MAX) {
    if (auto bytes = core::read_file_if(path)) side.text = core::utf8_lossy(*bytes);
    return side;
  }
  // Non-text files always get a note, whatever their size. An example note is "local: <reason>
  // (600 KB)".
  const std::string_view reason = text_kind ? view_texts::TOO_LARGE : view_texts::NOT_A_TEXT_FILE;
  side.note = fmt::format("{}: {} ({})", label, reason, size_text(size));
  return side;
}

nlohmann::ordered_json workspace_detail(const fs::path& data_dir, const fs::path& sync_dir,
                                        std::string_view space_id, const std::string& id) {
  // The id is checked before it is joined to any folder, so it cannot name a path outside the
  // workspace directories.
  if (!core::is_safe_relative_path(id))
    throw AppError::other(std::string(view_texts::NOT_A_WORKSPACE_PATH));
  const bool text_kind = syncimport::is_text_file(id);
  const Side local =
      read_side(data_dir / "workspace" / std::string(space_id) / id, text_kind, "local");
  const Side remote = read_side(sync_dir / "repo" / "workspace" / id, text_kind, "remote");
  // Only one note is answered, and the remote side's wins when both have one.
  const std::optional<std::string>& note = remote.note ? remote.note : local.note;
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  return {{"local", nullptr},
          {"remote", nullptr},
          {"local_text", text_or_null(local.text)},
          {"remote_text", text_or_null(remote.text)},
          {"note", text_or_null(note)}};
}

nlohmann::ordered_json record_detail(const db::DbGuard& db, const fs::path& sync_dir,
                                     const std::string& table_name, const std::string& id) {
  const syncfmt::SyncTable* table = syncfmt::synced_table_spec(table_name);
  if (table == nullptr) throw AppError::other(std::string(view_texts::UNKNOWN_TABLE));
  std::vector<std::string> parts;
  // Splits on '|', keeping empty parts. For example, "a|b" gives ["a","b"], "a|" gives ["a",""]
  // and "" gives [""]. The count must then equal the table's key columns.
  for (std::size_t start = 0;;) {
    const std::size_t bar = id.find('|', start);
    parts.push_back(id.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() != table->key_columns.size())
    throw AppError::other(std::string(view_texts::MALFORMED_ID));
  nlohmann::json key = nlohmann::json::object();
  for (std::size_t i = 0; i < parts.size(); ++i) key[std::string(table->key_columns[i])] = parts[i];
  const std::optional<nlohmann::json> local = syncfmt::load_synced_record(db, *table, key);

  nlohmann::json remote = nullptr;
  // With no record file in the repository, "remote" stays null.
  if (auto file = repo_record(sync_dir / "repo", table_name, id)) remote = std::move(file->row);
  return {{"local", local ? nlohmann::ordered_json(*local) : nlohmann::ordered_json(nullptr)},
          {"remote", nlohmann::ordered_json(remote)},
          {"local_text", nullptr},
          {"remote_text", nullptr},
          {"note", nullptr}};
}

}  // namespace

// Below 1 MiB, the value is truncated to whole KB, so 1000 gives "0 KB" and 1536 gives "1 KB".
// From there on it shows one decimal of MB, so 1572864 gives "1.5 MB".
std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1048576) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string git_sync_change_detail(const DetailArgs& args) {
  // The space guard runs before any folder or database access.
  db::space_guard(args.org_id);
  const fs::path data_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(data_dir, args.org_id);
  nlohmann::ordered_json answer;
  {
    // The guard covers both branches and is released before the answer is serialized.
    const db::DbGuard db = db::db_lock();
    if (args.table == "workspace")
      answer = workspace_detail(data_dir, folder.dir, args.org_id, args.id);
    else
      answer = record_detail(db, folder.dir, args.table, args.id);
  }
  return json_text(answer);
}

}  // namespace orvu::gitsync
