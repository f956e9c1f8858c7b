// Pictures of documents: PDF pages rendered by the engine, and the pictures behind the image
// references of document units (a page, the file itself, or a media part of an Office package).
//
// Thread safety: stateless; page renders take the engine gate, the rest runs in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "documents/image.hpp"

namespace orvu::documents {

inline constexpr uint32_t MAX_PICTURE_WIDTH = 2400;
inline constexpr uint32_t PAGE_DEFAULT_WIDTH = 1200;
inline constexpr uint32_t DOC_IMAGE_DEFAULT_WIDTH = 1050;
inline constexpr size_t PNG_ANSWER_LIMIT = 600000;

struct EncodedPicture {
  std::string bytes;
  std::string media_type;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Page (1-based; 0 taken as 1) at exactly width pixels, as PNG.
EncodedPicture render_pdf_page(const std::filesystem::path& path, uint32_t page, uint32_t width);
// extract_doc_image.
EncodedPicture extract_doc_image(const std::string& image_ref, const std::filesystem::path& path,
                                 uint32_t max_width);
// PNG when it is at most 600,000 bytes (or when JPEG is not asked for and it fits), else JPEG.
EncodedPicture encode_doc_image(const Image& image, bool jpeg);

}  // namespace orvu::documents
