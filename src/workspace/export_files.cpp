// export_write_file, export_write_binary, export_pdf_native and file_open_native.
#include <algorithm>
#include <array>
#include <cerrno>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "workspace/file_commands.hpp"
#include "workspace/guard.hpp"
#include "workspace/internal/byte_array.hpp"
#include "workspace/internal/fs_ops.hpp"
#include "workspace/internal/unicode.hpp"
#include "workspace/launcher.hpp"
#include "workspace/texts.hpp"

namespace orvu::workspace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 23> OPENABLE_EXTENSIONS{
    "pdf",  "doc", "docx", "xls", "xlsx", "ppt",  "pptx", "csv",  "md",  "markdown", "txt", "rtf",
    "html", "htm", "json", "png", "jpg",  "jpeg", "gif",  "webp", "svg", "bmp",      "tiff"};

// The export path as given: not trimmed, not confined to any folder (the page names it, from
// the user's save dialog). A NUL would silently cut it short, so it is refused.
void write_export(const std::string& path, std::string_view bytes) {
  if (core::trim_unicode_space(path).empty()) throw AppError::other(std::string(EMPTY_EXPORT_PATH));
  if (fsops::has_control_char(path)) throw AppError::io_errno(EINVAL);
  fsops::write_file(path, bytes);
}

// The text after the last "." of the final name; none for "name" or ".name".
std::string extension_of(const fs::path& p) {
  std::string name = p.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return {};
  return core::ascii_lower(ext);
}

}  // namespace

bool is_openable_extension(std::string_view lowered_extension) {
  return std::find(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end(), lowered_extension) !=
         OPENABLE_EXTENSIONS.end();
}

json export_write_file(const ExportWriteArgs& args) {
  write_export(args.path, args.contents);
  log::debug(TARGET_FILES, "export_write_file: {}", args.path);
  return nullptr;
}

json export_write_binary(const ExportWriteBinaryArgs& args) {
  write_export(args.path, as_bytes(args.data));
  log::debug(TARGET_FILES, "export_write_binary: {} ({} bytes)", args.path, args.data.size());
  return nullptr;
}

json export_pdf_native(const ExportPdfArgs&) {
  throw AppError::other(std::string(PDF_NATIVE_REFUSED));
}

json file_open_native(const FileOpenArgs& args) {
  fs::path file = app_data_file_guard(args.path);
  std::string ext = extension_of(file);
  if (!is_openable_extension(ext)) throw AppError::other(std::string(UNSUPPORTED_TYPE) + ext);
  if (auto failure = open_with_default_app(file))
    throw AppError::other(std::string(FAILED_TO_OPEN) + *failure);
  return nullptr;
}

}  // namespace orvu::workspace
