// The tree of files into which a space is written, in a sync folder (a git working tree) or a
// bundle (a ZIP file), and read back by the import. Paths inside the tree are relative to its
// root and always use "/".
//
//   manifest.json, README.md                      always
//   space.json, name.json, members/<user>.json    team spaces
//   records/<table>/<safe id>.json                one Record per synced row
//   tombstones/ restored/ moved/ <table>/<safe id>.json
//   machines/<safe machine id>.json               one per computer that exported
//   files/documents/<stored file name>
//   files/figures/<document id>/<relative path>
//   files/attachments/<session id>/<attachment id>/<relative path>
//   workspace/<path below the space's workspace folder>
//   any file of the last four above PART_SIZE:    <path>.part-000 ... plus <path>.parts.json
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::syncfmt {

inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view README_FILE = "README.md";
inline constexpr std::string_view SPACE_FILE = "space.json";
inline constexpr std::string_view NAME_FILE = "name.json";
inline constexpr std::string_view MEMBERS_DIR = "members";
inline constexpr std::string_view RECORDS_DIR = "records";
inline constexpr std::string_view TOMBSTONES_DIR = "tombstones";
inline constexpr std::string_view RESTORED_DIR = "restored";
inline constexpr std::string_view MOVED_DIR = "moved";
inline constexpr std::string_view MACHINES_DIR = "machines";
inline constexpr std::string_view DOCUMENTS_DIR = "files/documents";
inline constexpr std::string_view FIGURES_DIR = "files/figures";
inline constexpr std::string_view ATTACHMENTS_DIR = "files/attachments";
inline constexpr std::string_view WORKSPACE_DIR = "workspace";
inline constexpr std::string_view JSON_EXTENSION = ".json";

// Folders of this computer, below the application data folder.
inline constexpr std::string_view LOCAL_DOCUMENTS_DIR = "documents";
inline constexpr std::string_view LOCAL_FIGURES_DIR = "figures";
inline constexpr std::string_view LOCAL_ATTACHMENTS_DIR = "chat-attachments";
inline constexpr std::string_view LOCAL_WORKSPACE_DIR = "workspace";
// The folder that holds a space's git working tree inside its sync folder.
inline constexpr std::string_view REPO_DIR = "repo";

// Workspace folders never exported or counted, at any depth.
inline constexpr std::string_view WORKSPACE_SKIPPED_DIRS[] = {".orvu", ".git"};

// Files above this size travel as pieces of exactly this size (the last one shorter).
inline constexpr std::uint64_t PART_SIZE = 41'943'040;
// A piece's name is its file's path, PART_MARK and its number (part_path); the index's is the
// path and PARTS_INDEX_SUFFIX.
inline constexpr std::string_view PART_MARK = ".part-";
inline constexpr std::string_view PARTS_INDEX_SUFFIX = ".parts.json";

// Manifest formats: what the writer puts in, and the newest a reader accepts.
inline constexpr std::uint32_t MANIFEST_FORMAT_PERSONAL = 1;
inline constexpr std::uint32_t MANIFEST_FORMAT_TEAM = 2;
inline constexpr std::uint32_t MANIFEST_FORMAT_RESTORES = 3;
inline constexpr std::uint32_t MANIFEST_FORMAT_MAX = 3;
inline constexpr std::uint32_t SPACE_FILE_FORMAT = 1;
inline constexpr std::uint32_t SPACE_FILE_FORMAT_MAX = 1;

// "{dir}/{table}/{sanitize_file_name(id)}.json" for records, tombstones, restores and moves.
std::string record_path(std::string_view table, std::string_view record_id);
std::string tombstone_path(std::string_view table, std::string_view record_id);
std::string restore_path(std::string_view table, std::string_view record_id);
std::string move_path(std::string_view table, std::string_view record_id);
// "records/{table}/{sanitize_file_name(id)}-{first 12 hex of sha256(id)}.json": the file of a
// record whose id makes the same safe name as another record's id of its table. Readers take
// the id from the file's content, never from its name.
std::string distinct_record_path(std::string_view table, std::string_view record_id);
// The same distinct name under "{dir}/{table}", for tombstones, restores and moves.
std::string distinct_path(std::string_view dir, std::string_view table, std::string_view record_id);
// Of the ids of one table, each that makes the same safe name as another and does not keep it,
// with its distinct path under dir. The id that is the safe name keeps it, else the smallest id.
std::map<std::string, std::string> distinct_paths(std::string_view dir, std::string_view table,
                                                  std::vector<std::string> ids);
// The names the file of record_id under "{dir}/{table}" can have: the plain one, then the distinct.
std::array<std::string, 2> own_file_candidates(std::string_view dir, std::string_view table,
                                               std::string_view record_id);

struct OwnFile {
  std::string path;
  std::string bytes;
};

// The file under "{dir}/{table}" that holds record_id, as id_of(bytes) reads it (it may throw):
// a file of another id with the same safe name is never taken for it.
template <class Read, class IdOf>
std::optional<OwnFile> read_own_file(const Read& read, std::string_view dir, std::string_view table,
                                     std::string_view record_id, const IdOf& id_of) {
  for (std::string& path : own_file_candidates(dir, table, record_id)) {
    std::optional<std::string> bytes = read(path);
    if (!bytes) continue;
    try {
      if (id_of(*bytes) == record_id) return OwnFile{std::move(path), std::move(*bytes)};
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// "machines/{sanitize_file_name(machine id)}.json"
std::string machine_path(std::string_view machine_id);
// "members/{sanitize_file_name(user id)}.json"
std::string member_path(std::string_view user_id);

// "{path}.part-{n:03}": piece n of a file stored in parts (000, 001, ..., 999, 1000, ...).
std::string part_path(std::string_view path, std::uint64_t n);
// "{path}.parts.json"
std::string parts_index_path(std::string_view path);

}  // namespace orvu::syncfmt
