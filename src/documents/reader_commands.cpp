/*
 * Runs each reader command on a path checked by workspace::app_data_file_guard, hands it to the
 * unit, render, image, hash or text code, and packs the result. Picture bytes are returned
 * base64-encoded. Every command except text extraction also requires a regular file before any
 * reader opens it.
 */
#include "documents/reader_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "documents/extract.hpp"
#include "documents/files.hpp"
#include "documents/render.hpp"
#include "documents/units.hpp"
#include "workspace/guard.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

// The guarded path of a command that reads the file: a FIFO or device planted under a
// document's name is refused before any reader opens it and waits on it.
fs::path readable_file(std::string_view path_text) {
  fs::path path = workspace::app_data_file_guard(path_text);
  require_regular_file(path);
  return path;
}

// A given width is capped at MAX_PICTURE_WIDTH; a missing one takes the command's default.
uint32_t effective_width(std::optional<uint32_t> given, uint32_t fallback) {
  return given ? std::min(*given, MAX_PICTURE_WIDTH) : fallback;
}

}  // namespace

nlohmann::ordered_json doc_read_units(const DocReadUnitsArgs& args) {
  fs::path path = readable_file(args.path);
  return to_json(read_doc_units(path, args.unit_start, args.unit_end));
}

PageRender pdf_render_page(const PdfRenderPageArgs& args) {
  fs::path path = readable_file(args.path);
  uint32_t width = effective_width(args.max_width, PAGE_DEFAULT_WIDTH);
  EncodedPicture pic = render_pdf_page(path, args.page, width);
  return PageRender{core::base64_encode(pic.bytes), pic.width, pic.height};
}

DocImage render_doc_image(const RenderDocImageArgs& args) {
  fs::path path = readable_file(args.path);
  uint32_t width = effective_width(args.max_width, DOC_IMAGE_DEFAULT_WIDTH);
  EncodedPicture pic = extract_doc_image(args.image_ref, path, width);
  return DocImage{core::base64_encode(pic.bytes), pic.media_type, pic.width, pic.height};
}

FileHash hash_file(const fs::path& path) {
  // The digest is taken from the descriptor that open_regular_file returned, so the file hashed is
  // the one that was opened.
  const core::Fd fd = open_regular_file(path);
  core::FileDigest digest = core::sha256_of_fd(fd.get());
  return {std::move(digest.hex), digest.size};
}

FileHash file_hash(const FileHashArgs& args) {
  fs::path path = readable_file(args.path);
  return hash_file(path);
}

ExtractedText file_extract_text(const FileExtractTextArgs& args) {
  // Only the guard runs here; there is no regular-file check before extract_text.
  fs::path path = workspace::app_data_file_guard(args.path);
  return extract_text(path);
}

}  // namespace orvu::documents
