// ZipTarget: the SyncTarget of a bundle, a ZIP archive with the entries a folder export would
// write, under the same paths ("/" separated, no folder entries).
//
// Entries written from memory are deflated; copied files are stored when their extension says
// they are compressed already (pictures, video, PDF, Office documents, archives), else
// deflated. Entry times are the current UTC time. A bundle being written is never read back:
// read_file yields nothing and removals do nothing.
//
// libzip writes the archive at finish(): until then it holds what was added. Entries from memory
// above 1 MiB (the pieces of large files) are therefore spilled to a temporary file beside the
// archive at once, so a 40 MiB piece sits in memory only in the caller's buffer, and copied files
// are read from their source at finish() through libzip's own small buffer.
//
// Thread safety: one export on one thread.
#pragma once

#include <filesystem>

#include "syncfmt/target.hpp"

struct zip;
struct zip_source;

namespace orvu::syncfmt {

class ZipTarget final : public SyncTarget {
 public:
  // Creates the archive file (replacing one there). AppError(Io).
  explicit ZipTarget(std::filesystem::path archive);
  ~ZipTarget() override;  // an archive not finished is discarded
  ZipTarget(const ZipTarget&) = delete;
  ZipTarget& operator=(const ZipTarget&) = delete;

  void write_file(std::string_view path, std::string_view bytes) override;
  std::uint64_t copy_file(std::string_view path, const std::filesystem::path& source) override;
  std::optional<std::string> read_file(std::string_view path) override;
  void remove_file(std::string_view path) override;
  void trim_parts(std::string_view path, std::optional<std::uint64_t> part_count) override;

  // Writes the archive out (central directory included) and closes it. AppError(Io).
  void finish();

 private:
  void add(std::string_view path, ::zip_source* source, bool store);
  std::filesystem::path archive_;
  std::filesystem::path spill_dir_;
  std::uint64_t spilled_ = 0;
  ::zip* zip_ = nullptr;
};

// Whether a copied file of that entry name is stored without compression.
bool zip_stores_uncompressed(std::string_view entry_name);

}  // namespace orvu::syncfmt
