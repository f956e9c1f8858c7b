// Office packages and other ZIP archives, read only, through libzip. Entries are found by their
// exact, case-sensitive name. An entry is refused before it is unpacked when it declares more
// than MAX_ENTRY_BYTES, and while it unpacks once it passes that or its own declared size, so a
// ZIP bomb costs neither memory nor the time to inflate it.
//
// Thread safety: a ZipPackage belongs to one thread; open one per reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace orvu::documents {

inline constexpr uint64_t MAX_ENTRY_BYTES = 256u << 20;

// The archive reader's own description of a failure.
struct ZipError {
  std::string text;
};

class ZipPackage {
 public:
  // Throws ZipError when the file is not a readable ZIP archive (also when it is not a regular
  // file: a FIFO is never waited on).
  explicit ZipPackage(const std::filesystem::path& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  uint64_t count() const;
  // The name of entry i; none when it cannot be read.
  std::optional<std::string> name(uint64_t index) const;
  bool contains(const std::string& name) const;
  // zip_read_entry: the whole content of the entry with exactly this name. Throws ZipError when
  // there is none or it cannot be opened (unsupported method, encryption) or read.
  std::string read(const std::string& name) const;
  // The same content handed to sink piece by piece as it unpacks, with the same errors, until
  // sink answers false.
  void read_to(const std::string& name, const std::function<bool(std::string_view)>& sink) const;

 private:
  ::zip* za_;
};

}  // namespace orvu::documents
