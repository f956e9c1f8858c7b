#include "documents/zip_package.hpp"

#include <zip.h>

#include <fmt/format.h>

#include "documents/texts.hpp"

namespace orvu::documents {

ZipPackage::ZipPackage(const std::filesystem::path& path) {
  int code = 0;
  za_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za_ == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ZipError{text};
  }
}

ZipPackage::~ZipPackage() {
  zip_discard(za_);
}

uint64_t ZipPackage::count() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::optional<std::string> ZipPackage::name(uint64_t index) const {
  const char* n = zip_get_name(za_, index, ZIP_FL_ENC_GUESS);
  if (n == nullptr) return std::nullopt;
  return std::string(n);
}

bool ZipPackage::contains(const std::string& name) const {
  return zip_name_locate(za_, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
}

std::string ZipPackage::read(const std::string& name) const {
  zip_int64_t index = zip_name_locate(za_, name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) throw ZipError{zip_error_strerror(zip_get_error(za_))};
  zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) throw ZipError{zip_error_strerror(zip_get_error(za_))};
  std::string out;
  zip_stat_t st;
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) && st.size <= MAX_ENTRY_BYTES)
    out.reserve(st.size);
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      throw ZipError{text};
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > MAX_ENTRY_BYTES) {
      zip_fclose(f);
      throw ZipError{fmt::format(ENTRY_TOO_LARGE, name, MAX_ENTRY_BYTES >> 20)};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

}  // namespace orvu::documents
