// Reading a ZIP archive from elsewhere (a bundle): its entries and their decoded bytes.
//
// libzip decodes Stored, Deflate and BZIP2 entries. It has no LZMA (14), Zstandard (93) or XZ
// (95); for those this layer takes the raw entry data from libzip and decodes it with liblzma or
// libzstd itself. Every entry's bytes are checked against its size and CRC-32, so a damaged or
// doctored archive fails instead of yielding other bytes. Names are returned as the archive holds
// them: callers check them (is_valid_target_path) before they become paths.
//
// Thread safety: a reader belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace orvu::syncfmt {

inline constexpr std::uint16_t ZIP_METHOD_LZMA = 14;
inline constexpr std::uint16_t ZIP_METHOD_ZSTD = 93;
inline constexpr std::uint16_t ZIP_METHOD_XZ = 95;

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
};

class ZipReader {
 public:
  // AppError(Io) when the file cannot be opened or is no ZIP archive.
  explicit ZipReader(const std::filesystem::path& archive);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Streams the decoded bytes in chunks of at most 64 KiB. AppError(Io) for a method this layer
  // does not know, a broken stream, or a size or CRC that does not match.
  void read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink) const;
  // The whole entry; AppError(Io) as above, also when it is larger than max_size.
  std::string read_all(const ZipEntry& entry, std::uint64_t max_size) const;

 private:
  ::zip* zip_ = nullptr;
  std::vector<ZipEntry> entries_;
};

}  // namespace orvu::syncfmt
