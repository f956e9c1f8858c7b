// Photo documents: staging a photo (upright, fitted, as page image and thumbnail), assembling
// staged pages into a PDF, and removing a staging folder.
//
// Thread safety: stateless. Two runs on the same folder and stem race; the later write wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/image.hpp"

namespace orvu::documents {

// A path of the photo commands, unchanged, when it holds no ".." component and its nearest
// existing ancestor lies inside the application data folder; it need not exist.
std::filesystem::path resolve_staging_path(std::string_view path);

struct PhotoStageResult {
  std::string page_path;
  std::string thumb_path;
  std::optional<std::string> taken_at;
  uint32_t width = 0;
  uint32_t height = 0;
};
PhotoStageResult stage_photo(const std::filesystem::path& staging_dir,
                             const std::filesystem::path& src, const std::string& stem);

// EXIF of a photo file: orientation 1..8 (1 when absent), capture time "YYYY-MM-DDTHH:MM:SS".
struct PhotoExif {
  int orientation = 1;
  std::optional<std::string> taken_at;
};
PhotoExif read_photo_exif(const std::filesystem::path& src);

Image apply_orientation(const Image& image, int orientation);
Image fit_within(const Image& image, uint32_t limit);
// HEIC and HEIF through libheif, as 8-bit RGB.
Image decode_heic(const std::filesystem::path& path);

struct PhotoPage {
  std::filesystem::path path;
  uint32_t rotation = 0;
};
struct PhotoAssembleResult {
  uint64_t page_count = 0;
  uint64_t file_size = 0;
};
PhotoAssembleResult write_photo_pdf(const std::vector<PhotoPage>& pages,
                                    const std::filesystem::path& output);

}  // namespace orvu::documents
