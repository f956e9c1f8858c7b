#include "syncfmt/zip_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "syncfmt/internal/target_path.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// Entries from memory above this go through a spill file instead of libzip's memory.
constexpr size_t SPILL_ABOVE = 1 << 20;

// Every entry is a regular file readable by all: the source's own mode would make two bundles
// of the same space differ.
constexpr zip_uint32_t ENTRY_ATTRIBUTES = (S_IFREG | 0644U) << 16;

constexpr std::array<std::string_view, 15> STORED_EXTENSIONS = {
    "gz",  "7z",  "pdf",  "png",  "jpg",  "gif",  "zip", "mp4",
    "mov", "bin", "jpeg", "webp", "docx", "pptx", "xlsx"};

[[noreturn]] void zip_failure(zip_t* z) {
  throw AppError::io(zip_error_strerror(zip_get_error(z)));
}

// MS-DOS date and time of the current UTC time (two-second resolution).
std::pair<zip_uint16_t, zip_uint16_t> dos_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const int year = std::max(tm.tm_year + 1900, 1980) - 1980;
  const auto time =
      static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const auto date = static_cast<zip_uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

}  // namespace

bool zip_stores_uncompressed(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  const auto dot = lower.rfind('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  for (std::string_view e : STORED_EXTENSIONS)
    if (e == ext) return true;
  return false;
}

ZipTarget::ZipTarget(fs::path archive) : archive_(std::move(archive)) {
  int error = 0;
  zip_ = zip_open(archive_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip_ == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw AppError::io(text);
  }
  spill_dir_ = archive_.parent_path() /
               fmt::format(".{}.spill-{}", archive_.filename().string(), ::getpid());
}

ZipTarget::~ZipTarget() {
  if (zip_ != nullptr) zip_discard(zip_);
  std::error_code ec;
  fs::remove_all(spill_dir_, ec);
}

void ZipTarget::add(std::string_view path, zip_source_t* source, bool store) {
  if (source == nullptr) zip_failure(zip_);
  const std::string name(path);
  const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    zip_failure(zip_);
  }
  const auto idx = static_cast<zip_uint64_t>(index);
  const auto [time, date] = dos_now();
  if (zip_set_file_compression(zip_, idx, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(zip_, idx, time, date, 0) != 0 ||
      zip_file_set_external_attributes(zip_, idx, 0, ZIP_OPSYS_UNIX, ENTRY_ATTRIBUTES) != 0)
    zip_failure(zip_);
}

void ZipTarget::write_file(std::string_view path, std::string_view bytes) {
  internal::split_target_path(path);
  if (bytes.size() <= SPILL_ABOVE) {
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, bytes.data(), bytes.size());
    // freep = 1: libzip frees the copy when it is done with it.
    add(path, zip_source_buffer(zip_, copy, bytes.size(), 1), false);
    return;
  }
  std::error_code ec;
  fs::create_directories(spill_dir_, ec);
  if (ec) throw AppError::io(ec);
  const fs::path spill = spill_dir_ / std::to_string(spilled_++);
  {
    core::Fd fd(::open(spill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw AppError::io_errno(errno);
    core::write_all(fd.get(), bytes);
    fd.close_checked();
  }
  add(path, zip_source_file(zip_, spill.c_str(), 0, static_cast<zip_int64_t>(bytes.size())), false);
}

std::uint64_t ZipTarget::copy_file(std::string_view path, const fs::path& source) {
  internal::split_target_path(path);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw AppError::io_errno(errno);
  // Opened now, so that an unreadable source fails this call rather than the finish.
  {
    core::Fd probe(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe) throw AppError::io_errno(errno);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The length is fixed now: a file that changes before the finish fails it, never a torn entry.
  add(path, zip_source_file(zip_, source.c_str(), 0, static_cast<zip_int64_t>(size)),
      zip_stores_uncompressed(path));
  return size;
}

std::optional<std::string> ZipTarget::read_file(std::string_view) {
  return std::nullopt;
}

void ZipTarget::remove_file(std::string_view) {}

void ZipTarget::trim_parts(std::string_view, std::optional<std::uint64_t>) {}

void ZipTarget::finish() {
  if (zip_close(zip_) != 0) zip_failure(zip_);
  zip_ = nullptr;
  std::error_code ec;
  fs::remove_all(spill_dir_, ec);
}

}  // namespace orvu::syncfmt
