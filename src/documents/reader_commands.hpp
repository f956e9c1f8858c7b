// The reader commands: document units, page renders, document images, file hashes and text
// extraction. Paths must lie inside the application data folder (links resolved).
//
// Thread safety: stateless; run on the runtime's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "documents/converter.hpp"

namespace orvu::documents {

// unit_start and unit_end may be left out of the JSON; read_doc_units receives them as they are,
// empty when absent.
struct DocReadUnitsArgs {
  std::string path;
  std::optional<uint32_t> unit_start;
  std::optional<uint32_t> unit_end;
  static constexpr std::string_view record_name = "DocReadUnitsArgs";
  static constexpr auto fields() {
    using R = DocReadUnitsArgs;
    return std::tuple{json::required("path", &R::path),
                      json::optional("unit_start", &R::unit_start),
                      json::optional("unit_end", &R::unit_end)};
  }
};

struct PdfRenderPageArgs {
  std::string path;
  // page goes to render_pdf_page as given; a missing max_width becomes PAGE_DEFAULT_WIDTH, and a
  // given one is capped at MAX_PICTURE_WIDTH.
  uint32_t page = 0;
  std::optional<uint32_t> max_width;
  static constexpr std::string_view record_name = "PdfRenderPageArgs";
  static constexpr auto fields() {
    using R = PdfRenderPageArgs;
    return std::tuple{json::required("path", &R::path), json::required("page", &R::page),
                      json::optional("max_width", &R::max_width)};
  }
};

// A rendered page: the picture bytes in base64 and the pixel size reported by the renderer.
struct PageRender {
  std::string png_base64;
  uint32_t width = 0;
  uint32_t height = 0;
  static constexpr std::string_view record_name = "PageRender";
  static constexpr auto fields() {
    using R = PageRender;
    return std::tuple{json::required("png_base64", &R::png_base64),
                      json::required("width", &R::width), json::required("height", &R::height)};
  }
};

struct RenderDocImageArgs {
  std::string path;
  // image_ref goes to extract_doc_image together with the file path; this layer does not read it.
  std::string image_ref;
  // When absent, DOC_IMAGE_DEFAULT_WIDTH is used; when present, it is capped at MAX_PICTURE_WIDTH.
  std::optional<uint32_t> max_width;
  static constexpr std::string_view record_name = "RenderDocImageArgs";
  static constexpr auto fields() {
    using R = RenderDocImageArgs;
    return std::tuple{json::required("path", &R::path), json::required("image_ref", &R::image_ref),
                      json::optional("max_width", &R::max_width)};
  }
};

// An extracted document image: base64 bytes, the media type the extractor reports and the pixel
// size.
struct DocImage {
  std::string data_base64;
  std::string media_type;
  uint32_t width = 0;
  uint32_t height = 0;
  static constexpr std::string_view record_name = "DocImage";
  static constexpr auto fields() {
    using R = DocImage;
    return std::tuple{json::required("data_base64", &R::data_base64),
                      json::required("media_type", &R::media_type),
                      json::required("width", &R::width), json::required("height", &R::height)};
  }
};

struct FileHashArgs {
  std::string path;
  static constexpr std::string_view record_name = "FileHashArgs";
  static constexpr auto fields() { return std::tuple{json::required("path", &FileHashArgs::path)}; }
};

struct FileExtractTextArgs {
  std::string path;
  static constexpr std::string_view record_name = "FileExtractTextArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("path", &FileExtractTextArgs::path)};
  }
};

// sha256 is the hex digest text and size the number of bytes read from the file.
struct FileHash {
  std::string sha256;
  uint64_t size = 0;
  static constexpr std::string_view record_name = "FileHash";
  static constexpr auto fields() {
    return std::tuple{json::required("sha256", &FileHash::sha256),
                      json::required("size", &FileHash::size)};
  }
};

// Each command runs its path through the application-data guard before the file is opened.
nlohmann::ordered_json doc_read_units(const DocReadUnitsArgs& args);
PageRender pdf_render_page(const PdfRenderPageArgs& args);
DocImage render_doc_image(const RenderDocImageArgs& args);
FileHash file_hash(const FileHashArgs& args);
ExtractedText file_extract_text(const FileExtractTextArgs& args);

// SHA-256 and length of a file, read once in 64 KiB reads.
FileHash hash_file(const std::filesystem::path& path);

}  // namespace orvu::documents
