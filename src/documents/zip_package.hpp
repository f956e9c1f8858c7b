// Office packages and other ZIP archives, read only, through libzip. Entries are found by their
// exact, case-sensitive name; an entry that unpacks past MAX_ENTRY_BYTES is refused while it is
// read, whatever its header claims, so a ZIP bomb costs bounded memory and time.
//
// Thread safety: a ZipPackage belongs to one thread; open one per reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct zip;

namespace orvu::documents {

inline constexpr uint64_t MAX_ENTRY_BYTES = 256u << 20;

// The archive reader's own description of a failure.
struct ZipError {
  std::string text;
};

class ZipPackage {
 public:
  // Throws ZipError when the file is not a readable ZIP archive.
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

 private:
  ::zip* za_;
};

}  // namespace orvu::documents
