// The outside PDF-to-Markdown converter (MinerU): found at fixed install paths, run in a private
// temporary folder under a time limit, its Markdown, images and page count collected.
//
// Thread safety: the settings are process-wide and guarded; conversions share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::documents {

struct ExtractedImage {
  std::string path;
  std::string reference;
  static constexpr std::string_view record_name = "ExtractedImage";
  static constexpr auto fields() {
    using R = ExtractedImage;
    return std::tuple{json::required("path", &R::path), json::required("reference", &R::reference)};
  }
};

struct ExtractedText {
  std::string text;
  uint64_t pages = 0;
  std::string format;
  std::vector<ExtractedImage> images;
  static constexpr std::string_view record_name = "ExtractedText";
  static constexpr auto fields() {
    using R = ExtractedText;
    return std::tuple{json::required("text", &R::text), json::required("pages", &R::pages),
                      json::required("format", &R::format), json::required("images", &R::images)};
  }
};

// A private folder (mode 0700) in the system's temporary folder, removed with its contents when
// dropped unless kept.
class TempFolder {
 public:
  TempFolder();  // throws Other "Failed to create temp dir: {}"
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place for whoever reads the paths an answer gave, marked so that
  // remove_old_conversions knows it as ours.
  void keep();

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Removes the kept conversion folders of the temporary folder that were kept longer ago than
// age: by then the page has long read what an answer pointed to. Only folders that carry our
// mark and belong to this user are touched, never through a link.
void remove_old_conversions(std::chrono::seconds age = std::chrono::hours(24));

// The converter's answer; the image paths lie in `folder`, which is removed when the conversion
// is dropped unless kept, so callers copy what they keep or keep the folder.
struct Conversion {
  ExtractedText text;
  std::unique_ptr<TempFolder> folder;
};

// run_mineru. Throws AppError Other with the converter's failure texts.
Conversion run_mineru(const std::filesystem::path& document, const std::string& label);

// Where the converter is looked for, in order (the three install paths by default), and how long
// it may run (600 seconds). Settings for packagers and tests.
void set_converter_locations(std::vector<std::filesystem::path> locations);
void set_converter_time_limit(std::chrono::milliseconds limit);

}  // namespace orvu::documents
