/*
 * Reads a workspace file as UTF-8 text, and writes a file whole after making its parent folders.
 */
#include "versions/internal/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace orvu::versions {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the workspace must not hang the restore.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The type is checked on the opened descriptor, so a directory, FIFO or device gives none.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  try {
    bytes = core::read_all(fd.get());
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Folders that already exist are no error; only a real failure sets ec.
  if (ec) throw AppError::io(ec);
  core::replace_file(path, text);
}

}  // namespace orvu::versions
