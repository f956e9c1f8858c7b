/*
 * Every path is opened read-only and checked with fstat before use, so reads and checks here fail
 * as AppError(Io): with the system's errno, with EISDIR for a directory, or with the
 * not-a-regular-file text for anything else.
 */
#include "documents/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

core::Fd open_regular_file(const fs::path& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw AppError::io_errno(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw AppError::io_errno(errno);
  if (S_ISDIR(st.st_mode)) throw AppError::io_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw AppError::io(std::string(NOT_A_REGULAR_FILE));
  return fd;
}

void require_regular_file(const fs::path& path) {
  // The opened descriptor is dropped at the end of this statement; only the throw matters.
  open_regular_file(path);
}

std::string read_file(const fs::path& path) {
  return core::read_all(open_regular_file(path).get());
}

std::string path_text(const fs::path& path) {
  return core::utf8_lossy(path.native());
}

}  // namespace orvu::documents
