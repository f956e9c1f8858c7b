/*
 * Opens an Office package as a zip archive through libzip, from a descriptor that
 * open_regular_file checks first, and reads its entries either whole or piece by piece into a
 * caller's sink. Every read is bounded by MAX_ENTRY_BYTES and by the size the archive declares for
 * the entry, so a damaged or inflated entry ends in a ZipError instead of unbounded memory. All
 * failures, including opening errors reported as AppError, reach the caller as ZipError. The
 * archive is only read: it is discarded on destruction, never written back.
 */
#include "documents/zip_package.hpp"

#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "documents/files.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

ZipPackage::ZipPackage(const std::filesystem::path& path) {
  core::Fd fd;
  try {
    fd = open_regular_file(path);
  } catch (const AppError& e) {
    // Turned into ZipError so callers catch one error type for every archive failure.
    throw ZipError{e.detail()};
  }
  int code = 0;
  // libzip owns the descriptor once it opened the archive.
  za_ = zip_fdopen(fd.get(), 0, &code);
  // Released only on success; when zip_fdopen fails, fd still owns the descriptor and closes it on
  // the throw.
  if (za_ != nullptr) fd.release();
  if (za_ == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ZipError{text};
  }
}

ZipPackage::~ZipPackage() {
  // zip_discard closes the archive without writing anything back to the file.
  zip_discard(za_);
}

uint64_t ZipPackage::count() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  // A negative count from libzip is read as an empty archive.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::optional<std::string> ZipPackage::name(uint64_t index) const {
  // ZIP_FL_ENC_GUESS lets libzip choose how to decode the stored name; an entry without a name
  // gives nullopt.
  const char* n = zip_get_name(za_, index, ZIP_FL_ENC_GUESS);
  if (n == nullptr) return std::nullopt;
  return std::string(n);
}

bool ZipPackage::contains(const std::string& name) const {
  return zip_name_locate(za_, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
}

void ZipPackage::read_to(const std::string& name,
                         const std::function<bool(std::string_view)>& sink) const {
  zip_int64_t index = zip_name_locate(za_, name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) throw ZipError{zip_error_strerror(zip_get_error(za_))};
  zip_stat_t st;
  std::optional<uint64_t> declared;
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE))
    declared = st.size;
  auto too_large = [&] {
    return ZipError{fmt::format(ENTRY_TOO_LARGE, name, MAX_ENTRY_BYTES >> 20)};
  };
  // A declared size over the cap is refused before any byte is inflated.
  if (declared && *declared > MAX_ENTRY_BYTES) throw too_large();
  zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) throw ZipError{zip_error_strerror(zip_get_error(za_))};
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) throw ZipError{zip_error_strerror(zip_file_get_error(f))};
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Counted on the bytes actually inflated, since the declared size can be missing or false.
    if (total > MAX_ENTRY_BYTES) throw too_large();
    // An entry that runs past its own size is damaged or built to be inflated: stop here.
    if (declared && total > *declared)
      throw ZipError{fmt::format(ENTRY_LONGER_THAN_DECLARED, name, *declared)};
    // A sink returning false ends the read early and quietly, with no error.
    if (!sink(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
}

std::string ZipPackage::read(const std::string& name) const {
  std::string out;
  read_to(name, [&](std::string_view piece) {
    // The first piece sets the starting capacity, so a small entry is built without repeated
    // growth.
    if (out.empty() && out.capacity() < piece.size()) out.reserve(piece.size());
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace orvu::documents
