// The ten workspace commands: listing, reading, writing, folders, deleting, renaming, name
// search and text search, all on paths relative to the workspace root and all through
// resolve_workspace_path.
//
// Thread safety: no state and no lock; only ws_write takes the database guard, for its version
// step. Concurrent writes to one file are ordered by the file system alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"

namespace orvu::workspace {

struct WsListArgs {
  std::string path;
  static constexpr std::string_view record_name = "WsListArgs";
  static constexpr auto fields() { return std::tuple{json::required("path", &WsListArgs::path)}; }
};

struct WsReadArgs {
  std::string path;
  std::optional<std::uint64_t> max_bytes;
  static constexpr std::string_view record_name = "WsReadArgs";
  static constexpr auto fields() {
    using R = WsReadArgs;
    return std::tuple{json::required("path", &R::path), json::optional("max_bytes", &R::max_bytes)};
  }
};

struct WsWriteArgs {
  std::string path;
  std::string content;
  std::optional<std::string> reason;
  static constexpr std::string_view record_name = "WsWriteArgs";
  static constexpr auto fields() {
    using R = WsWriteArgs;
    return std::tuple{json::required("path", &R::path), json::required("content", &R::content),
                      json::optional("reason", &R::reason)};
  }
};

struct WsWriteBinaryArgs {
  std::string path;
  std::vector<std::uint8_t> data;
  static constexpr std::string_view record_name = "WsWriteBinaryArgs";
  static constexpr auto fields() {
    using R = WsWriteBinaryArgs;
    return std::tuple{json::required("path", &R::path), json::required("data", &R::data)};
  }
};

struct WsPathArgs {
  std::string path;
  static constexpr std::string_view record_name = "WsPathArgs";
  static constexpr auto fields() { return std::tuple{json::required("path", &WsPathArgs::path)}; }
};
using WsMkdirArgs = WsPathArgs;
using WsDeleteArgs = WsPathArgs;

struct WsRenameArgs {
  std::string from;
  std::string to;
  static constexpr std::string_view record_name = "WsRenameArgs";
  static constexpr auto fields() {
    using R = WsRenameArgs;
    return std::tuple{json::required("from", &R::from), json::required("to", &R::to)};
  }
};

struct WsSearchArgs {
  std::string query;
  static constexpr std::string_view record_name = "WsSearchArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("query", &WsSearchArgs::query)};
  }
};

struct WsGrepArgs {
  std::string query;
  std::optional<std::uint32_t> limit;
  static constexpr std::string_view record_name = "WsGrepArgs";
  static constexpr auto fields() {
    using R = WsGrepArgs;
    return std::tuple{json::required("query", &R::query), json::optional("limit", &R::limit)};
  }
};

// ws_grep's bounds.
inline constexpr std::uint32_t GREP_DEFAULT_LIMIT = 50;
inline constexpr std::uint64_t GREP_MAX_FILE_BYTES = 1'000'000;
inline constexpr size_t GREP_MAX_LINE_BYTES = 240;

// {"entries": [WsEntry...], "root": text}
nlohmann::ordered_json ws_list(const WsListArgs& args);
// {"content", "size", "modified_at"}
nlohmann::ordered_json ws_read(const WsReadArgs& args);
// {"data": [bytes], "size", "mime_type"}
nlohmann::ordered_json ws_read_binary(const WsReadArgs& args);
nlohmann::ordered_json ws_write(const WsWriteArgs& args);
nlohmann::ordered_json ws_write_binary(const WsWriteBinaryArgs& args);
nlohmann::ordered_json ws_mkdir(const WsMkdirArgs& args);
nlohmann::ordered_json ws_delete(const WsDeleteArgs& args);
nlohmann::ordered_json ws_rename(const WsRenameArgs& args);
// [WsEntry...] in listing order
nlohmann::ordered_json ws_search(const WsSearchArgs& args);
// [{"path", "line_number", "line"}...] in walk order
nlohmann::ordered_json ws_grep(const WsGrepArgs& args);

// The media type ws_read_binary reports for a file name.
std::string_view mime_type_for(std::string_view file_name);
// A line cut to at most `max` bytes at a character boundary, with "…" when it was cut.
std::string cut_line(std::string_view line, size_t max = GREP_MAX_LINE_BYTES);

}  // namespace orvu::workspace
