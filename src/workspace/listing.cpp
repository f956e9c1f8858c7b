// ws_list, ws_read and ws_read_binary.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json_memory.hpp"
#include "core/text.hpp"
#include "workspace/entry.hpp"
#include "workspace/guard.hpp"
#include "workspace/internal/byte_array.hpp"
#include "workspace/internal/fs_ops.hpp"
#include "workspace/internal/unicode.hpp"
#include "workspace/texts.hpp"
#include "workspace/ws_commands.hpp"

namespace orvu::workspace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// One level of a folder, links listed as they are and never followed. Hidden names are left out.
std::vector<WsEntry> list_folder(const fs::path& dir, const fs::path& root) {
  // Each entry is described through the open folder's descriptor with AT_SYMLINK_NOFOLLOW, so a
  // link is reported as a link. Its path is made relative to the workspace root by relative_to.
  core::DirStream d(::opendir(dir.c_str()));
  if (!d) throw AppError::io_errno(errno);
  std::vector<WsEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) throw AppError::io_errno(errno);
      break;
    }
    // Any name starting with '.' is skipped, which also drops "." and "..".
    if (e->d_name[0] == '.') continue;
    struct stat own;
    if (::fstatat(::dirfd(d.get()), e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      throw AppError::io_errno(errno);
    }
    entries.push_back(
        make_entry(core::utf8_lossy(e->d_name), fsops::relative_to(dir / e->d_name, root), own));
  }
  return entries;
}

struct stat metadata(const fs::path& p) {
  auto st = fsops::stat_follow(p);
  if (!st) throw AppError::io_errno(errno);
  return *st;
}

}  // namespace

// The extension is whatever follows the last dot, and a dot at position 0 (".png") means no
// extension. The extension is fully lowered only when it is valid UTF-8, so "PHOTO.JPG" becomes
// "jpg" and maps to image/jpeg. Invalid or unknown extensions fall back to
// application/octet-stream.
std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES{{
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    std::string_view ext = file_name.substr(dot + 1);
    if (core::is_valid_utf8(ext)) {
      std::string lowered = lower_case(ext);
      for (const auto& [e, type] : TYPES)
        if (e == lowered) return type;
    }
  }
  return "application/octet-stream";
}

json ws_list(const WsListArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  // resolve_workspace_path has already checked the untrimmed text, so its refusals apply even to a
  // root request.
  std::string_view trimmed = core::trim_unicode_space(args.path);
  // A root request lists the root itself, so "  " never makes a folder named by blanks.
  bool for_root = trimmed.empty() || trimmed == ".";
  const fs::path& dir = for_root ? wp.root : wp.target;
  json root = core::utf8_lossy(wp.root.native());
  // A missing sub-folder lists as empty instead of failing; only a missing root is created here.
  if (!fsops::path_exists(dir)) {
    if (!for_root) return {{"entries", json::array()}, {"root", root}};
    fsops::make_dirs(dir);
  }
  // metadata follows links, so a link to a folder is listed as the folder it leads to.
  if (!S_ISDIR(metadata(dir).st_mode)) throw AppError::other(std::string(NOT_A_DIRECTORY));
  auto entries = list_folder(dir, wp.root);
  sort_listing(entries);
  return {{"entries", entries_json(entries)}, {"root", root}};
}

json ws_read(const WsReadArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  // This existence test follows links, so a dangling link ends in NotFound.
  if (!fsops::path_exists(wp.target))
    throw AppError::not_found(std::string(FILE_NOT_FOUND) + args.path);
  std::string content;
  try {
    content = core::read_file(wp.target);
  } catch (const AppError& e) {
    // A read failure is reported as Other with the failure's detail, not as Io.
    throw AppError::other(std::string(FAILED_TO_READ) + e.detail());
  }
  if (!core::is_valid_utf8(content))
    throw AppError::other(std::string(FAILED_TO_READ) + std::string(INVALID_UTF8));
  struct stat st = metadata(wp.target);
  json out = orvu::json::ordered_object(3);
  out["content"] = std::move(content);
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["modified_at"] = file_time_text(st.st_mtim);
  return out;
}

json ws_read_binary(const WsReadArgs& args) {
  WorkspacePath wp = resolve_workspace_path(args.path);
  if (!fsops::path_exists(wp.target))
    throw AppError::not_found(std::string(FILE_NOT_FOUND) + args.path);
  // The limit is checked against the stat size before anything is read. The message rounds the
  // size up and the limit down to whole MB: a size of 2,500,001 with max_bytes 2,000,000 reads as
  // 3 and 2.
  if (args.max_bytes) {
    auto size = static_cast<std::uint64_t>(metadata(wp.target).st_size);
    if (size > *args.max_bytes) {
      constexpr std::uint64_t MB = 1'000'000;
      throw AppError::other(fmt::format(TOO_LARGE, (size + MB - 1) / MB, *args.max_bytes / MB));
    }
  }
  std::string bytes = core::read_file(wp.target);
  // The reported size is the count of bytes actually read, which may differ from the earlier stat
  // size.
  std::uint64_t size = bytes.size();
  json out = orvu::json::ordered_object(3);
  out["data"] = byte_array(bytes);
  out["size"] = size;
  // The type comes from the target's own last component as given, not from where a link leads.
  out["mime_type"] = mime_type_for(wp.target.filename().native());
  return out;
}

}  // namespace orvu::workspace
