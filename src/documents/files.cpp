#include "documents/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
  open_regular_file(path);
}

std::string read_file(const fs::path& path) {
  return core::read_all(open_regular_file(path).get());
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  if (path.parent_path().empty()) tmpl = "." + path.filename().string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw AppError::io_errno(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw AppError::io_errno(err);
  };
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw AppError::io_errno(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw AppError::io_errno(err);
  }
}

std::string path_text(const fs::path& path) {
  return core::utf8_lossy(path.native());
}

}  // namespace orvu::documents
