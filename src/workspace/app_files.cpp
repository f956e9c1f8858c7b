// file_read, file_save and file_delete: files of the application data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json_memory.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/setup.hpp"
#include "workspace/file_commands.hpp"
#include "workspace/guard.hpp"
#include "workspace/internal/byte_array.hpp"
#include "workspace/internal/fs_ops.hpp"
#include "workspace/texts.hpp"

namespace orvu::workspace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The path must pass app_data_file_guard. Returns the bytes through byte_array with their count in
// bytes.
json file_read(const FileReadArgs& args) {
  fs::path file = app_data_file_guard(args.path);
  std::string bytes = core::read_file(file);
  std::uint64_t size = bytes.size();
  json out = orvu::json::ordered_object(2);
  out["data"] = byte_array(bytes);
  out["size"] = size;
  return out;
}

namespace {

// The live database and its journals, by file identity, so that another name (a hard link) for
// them is refused too.
bool is_open_database_file(const fs::path& file) {
  struct stat target {};
  // lstat describes the named entry itself, not a link's target, which is the same entry that
  // unlink removes below. A path that cannot be stat'ed is not treated as the database.
  if (::lstat(file.c_str(), &target) != 0) return false;
  const fs::path dir = core::app_data_dir();
  // The database plus its WAL, shared-memory and rollback journal names. The same device and inode
  // means the same file under any name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat db_file {};
    const fs::path candidate = dir / (std::string(db::DB_FILE_NAME) + suffix);
    if (::lstat(candidate.c_str(), &db_file) == 0 && db_file.st_dev == target.st_dev &&
        db_file.st_ino == target.st_ino)
      return true;
  }
  return false;
}

}  // namespace

json file_delete(const FileDeleteArgs& args) {
  fs::path file = app_data_file_guard(args.path);
  if (is_open_database_file(file)) throw AppError::other(std::string(DATABASE_FILE_REFUSED));
  // Any unlink failure, such as a missing file or a directory, is reported with its errno.
  if (::unlink(file.c_str()) != 0) throw AppError::io_errno(errno);
  log::debug(TARGET_FILES, "file_delete: {}", args.path);
  return nullptr;
}

json file_save(const FileSaveArgs& args) {
  fs::path app = core::app_data_dir();
  std::string subdir = args.subdir.value_or(std::string(DEFAULT_SUBDIR));
  // The subdir may hold separators inside it, but no .., leading slash or backslash, or colon.
  if (subdir.find("..") != std::string::npos || subdir.starts_with('/') ||
      subdir.starts_with('\\') || subdir.find(':') != std::string::npos)
    throw AppError::other(std::string(INVALID_COMPONENT) + subdir);
  if (fsops::has_control_char(subdir)) throw AppError::io_errno(EINVAL);
  fs::path folder = app / subdir;
  fs::path canonical_app = fsops::canonical(app);
  // The folder as resolved must lie within the canonical app data folder before any directory is
  // made.
  auto leads_to = fsops::locate(folder);
  if (!leads_to || !core::is_within(*leads_to, canonical_app))
    throw AppError::other(std::string(ESCAPES_APP_DATA));
  fsops::make_dirs(folder);
  const std::string& name = args.filename;
  // The file name must be a single path component.
  if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
    throw AppError::other(std::string(INVALID_FILENAME) + name);
  if (fsops::has_control_char(name)) throw AppError::io_errno(EINVAL);
  fs::path file = folder / name;
  // Never through a link at the final name, wherever it leads.
  fsops::write_file(file, as_bytes(args.data), /*no_follow=*/true);
  // The full native path is returned, with invalid UTF-8 replaced.
  std::string path = core::utf8_lossy(file.native());
  log::debug(TARGET_FILES, "file_save: {}", path);
  return {{"path", path}};
}

}  // namespace orvu::workspace
