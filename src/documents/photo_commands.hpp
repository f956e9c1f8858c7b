// The photo commands: stage one photo, assemble staged pages into a PDF, remove a staging
// folder. Paths pass resolve_staging_path (photos.hpp).
//
// Thread safety: stateless; run on the runtime's workers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::documents {

// Arguments of photo_stage_one: src is the photo to read, staging_dir the folder to write into,
// and stem the base name of the two JPEGs written there, stem.jpg and stem.thumb.jpg.
struct PhotoStageArgs {
  std::string src;
  std::string staging_dir;
  std::string stem;
  static constexpr std::string_view record_name = "PhotoStageArgs";
  // Each entry of fields() pairs a JSON key with the member it fills; record_name names the
  // record.
  static constexpr auto fields() {
    using R = PhotoStageArgs;
    return std::tuple{json::required("src", &R::src),
                      json::required("staging_dir", &R::staging_dir),
                      json::required("stem", &R::stem)};
  }
};

struct PhotoStageAnswer {
  std::string page_path;
  std::string thumb_path;
  // Empty when the photo has no usable EXIF capture time.
  std::optional<std::string> taken_at;
  // Pixel size of the staged page image after turning and fitting, not of the source photo.
  uint32_t width = 0;
  uint32_t height = 0;
  // The record name is PhotoStageResult, the name of the struct in photos.hpp, not this struct's
  // own name.
  static constexpr std::string_view record_name = "PhotoStageResult";
  static constexpr auto fields() {
    using R = PhotoStageAnswer;
    return std::tuple{json::required("page_path", &R::page_path),
                      json::required("thumb_path", &R::thumb_path),
                      json::required("taken_at", &R::taken_at), json::required("width", &R::width),
                      json::required("height", &R::height)};
  }
};

struct PhotoAssemblePage {
  std::string path;
  // In degrees; photo_assemble accepts only 0, 90, 180 or 270 and refuses any other value.
  uint32_t rotation = 0;
  static constexpr std::string_view record_name = "PhotoAssemblePage";
  static constexpr auto fields() {
    using R = PhotoAssemblePage;
    return std::tuple{json::required("path", &R::path), json::required("rotation", &R::rotation)};
  }
};

// Pages in the order they appear in the PDF; photo_assemble refuses an empty list.
struct PhotoAssembleArgs {
  std::vector<PhotoAssemblePage> pages;
  std::string output_path;
  static constexpr std::string_view record_name = "PhotoAssembleArgs";
  static constexpr auto fields() {
    using R = PhotoAssembleArgs;
    return std::tuple{json::required("pages", &R::pages),
                      json::required("output_path", &R::output_path)};
  }
};

struct PhotoAssembleAnswer {
  uint64_t page_count = 0;
  // Byte length of the PDF written to output_path.
  uint64_t file_size = 0;
  static constexpr std::string_view record_name = "PhotoAssembleResult";
  static constexpr auto fields() {
    using R = PhotoAssembleAnswer;
    return std::tuple{json::required("page_count", &R::page_count),
                      json::required("file_size", &R::file_size)};
  }
};

struct PhotoCleanupArgs {
  std::string staging_dir;
  static constexpr std::string_view record_name = "PhotoCleanupArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("staging_dir", &PhotoCleanupArgs::staging_dir)};
  }
};

// Each throws AppError when a path leaves the application data folder or the work fails.
PhotoStageAnswer photo_stage_one(const PhotoStageArgs& args);
PhotoAssembleAnswer photo_assemble(const PhotoAssembleArgs& args);
void photo_cleanup(const PhotoCleanupArgs& args);

}  // namespace orvu::documents
