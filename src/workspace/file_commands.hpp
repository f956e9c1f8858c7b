// The file commands outside the workspace: files of the application data folder (file_read,
// file_save, file_delete), exports to a path the page names (export_write_file,
// export_write_binary, export_pdf_native), and opening a file of the application data folder
// with its default application (file_open_native).
//
// Thread safety: no state and no lock; two writes to one path race and the last one wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"

namespace orvu::workspace {

struct FilePathArgs {
  std::string path;
  static constexpr std::string_view record_name = "FilePathArgs";
  static constexpr auto fields() { return std::tuple{json::required("path", &FilePathArgs::path)}; }
};
using FileReadArgs = FilePathArgs;
using FileDeleteArgs = FilePathArgs;
using FileOpenArgs = FilePathArgs;

struct FileSaveArgs {
  std::string filename;
  std::vector<std::uint8_t> data;
  std::optional<std::string> subdir;
  static constexpr std::string_view record_name = "FileSaveArgs";
  static constexpr auto fields() {
    using R = FileSaveArgs;
    return std::tuple{json::required("filename", &R::filename), json::required("data", &R::data),
                      json::optional("subdir", &R::subdir)};
  }
};

struct ExportWriteArgs {
  std::string path;
  std::string contents;
  static constexpr std::string_view record_name = "ExportWriteArgs";
  static constexpr auto fields() {
    using R = ExportWriteArgs;
    return std::tuple{json::required("path", &R::path), json::required("contents", &R::contents)};
  }
};

struct ExportWriteBinaryArgs {
  std::string path;
  std::vector<std::uint8_t> data;
  static constexpr std::string_view record_name = "ExportWriteBinaryArgs";
  static constexpr auto fields() {
    using R = ExportWriteBinaryArgs;
    return std::tuple{json::required("path", &R::path), json::required("data", &R::data)};
  }
};

struct ExportPdfArgs {
  std::string html;
  std::string path;
  static constexpr std::string_view record_name = "ExportPdfArgs";
  static constexpr auto fields() {
    using R = ExportPdfArgs;
    return std::tuple{json::required("html", &R::html), json::required("path", &R::path)};
  }
};

// {"data": [bytes], "size"}
nlohmann::ordered_json file_read(const FileReadArgs& args);
// {"path": the joined path of the written file}
nlohmann::ordered_json file_save(const FileSaveArgs& args);
nlohmann::ordered_json file_delete(const FileDeleteArgs& args);
nlohmann::ordered_json export_write_file(const ExportWriteArgs& args);
nlohmann::ordered_json export_write_binary(const ExportWriteBinaryArgs& args);
// Always refuses: there is no native PDF export on this platform.
nlohmann::ordered_json export_pdf_native(const ExportPdfArgs& args);
nlohmann::ordered_json file_open_native(const FileOpenArgs& args);

// The extensions file_open_native hands to the desktop, in the order they are listed.
bool is_openable_extension(std::string_view lowered_extension);

}  // namespace orvu::workspace
