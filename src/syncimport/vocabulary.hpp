// The vocabulary of change rows: which files count as text, how many lines a change added and
// removed, which tables are reported only in total, each table's news group and noun, a record's
// title, the columns in which two versions differ, and the fixed display order of change rows.
// The change scan, the conflict list and the git sync's change listings all speak it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::syncimport {

struct ChangeRow;

// By the extension after the last "." (ASCII case ignored): md, txt, json and 16 more.
bool is_text_file(std::string_view path);

struct LineCounts {
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
  bool operator==(const LineCounts&) const = default;
};
// Lines as multisets: a moved line counts nothing, a replaced one counts one each way.
LineCounts count_changed_lines(std::string_view old_bytes, std::string_view new_bytes);

// The tables whose changes are counted, not listed one by one.
bool is_detail_table(std::string_view table);
// "knowledge", "model", "cases", "chats", "profiles"; "files" for any other name.
std::string_view news_group(std::string_view table);
// "document", "machine", ...; "file" for any other name.
std::string_view news_noun(std::string_view table);

// The first usable of title, name, original_name, filename, else the content's words, at most
// 80 characters; else the id text; else "record".
std::string record_title(const nlohmann::json& row);

// Columns whose values differ between the rows, in byte order, leaving out the ignored ones and
// updated_at, created_at and version.
std::vector<std::string> changed_fields(std::span<const std::string_view> ignored,
                                        const nlohmann::json& local,
                                        const nlohmann::json& incoming);

// Group rank, then table name, then the title in Unicode lower case, all compared as bytes.
bool news_group_order(const ChangeRow& a, const ChangeRow& b);

// Unicode full lower-casing (root locale); invalid UTF-8 is repaired first.
std::string unicode_lower(std::string_view text);

}  // namespace orvu::syncimport
