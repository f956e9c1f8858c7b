// Chat attachments: one folder per attachment, chat-attachments/<session_id>/<id>/ under the
// application data folder, holding the attached file, extracted.md and images/. The database
// rows are the page's; these commands touch only the folders.
//
// Thread safety: stateless; calls on one attachment are not coordinated (last writer wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::documents {

// Holds the fields shared by the save, register, read and extract argument records. Only
// AttachmentSaveArgs lists data_base64 among its JSON fields, so in the other records it stays
// empty.
struct AttachmentArgs {  // save, register, read, extract
  std::string session_id;
  std::string id;
  std::string filename;
  std::string data_base64;  // save only
};

struct AttachmentSaveArgs : AttachmentArgs {
  static constexpr std::string_view record_name = "AttachmentSaveArgs";
  static constexpr auto fields() {
    using R = AttachmentSaveArgs;
    // Every key is declared required, and each one pairs a JSON name with the member it fills.
    return std::tuple{json::required("session_id", &R::session_id), json::required("id", &R::id),
                      json::required("filename", &R::filename),
                      json::required("data_base64", &R::data_base64)};
  }
};

// This record serves attachment_register, attachment_read_base64 and attachment_extract. Those
// commands need only the attachment's identity and file name, so the file's bytes are not a field
// here.
struct AttachmentFileArgs : AttachmentArgs {
  static constexpr std::string_view record_name = "AttachmentReadArgs";
  static constexpr auto fields() {
    using R = AttachmentFileArgs;
    return std::tuple{json::required("session_id", &R::session_id), json::required("id", &R::id),
                      json::required("filename", &R::filename)};
  }
};

// Identifies the attachment by session and id alone, with relative_path choosing which file inside
// its folder to read, instead of the attached file's name.
struct AttachmentReadRelativeArgs {
  std::string session_id;
  std::string id;
  std::string relative_path;
  static constexpr std::string_view record_name = "AttachmentReadRelativeArgs";
  static constexpr auto fields() {
    using R = AttachmentReadRelativeArgs;
    return std::tuple{json::required("session_id", &R::session_id), json::required("id", &R::id),
                      json::required("relative_path", &R::relative_path)};
  }
};

// Needs only session and id, since deletion addresses the attachment's whole folder rather than a
// single file in it.
struct AttachmentDeleteArgs {
  std::string session_id;
  std::string id;
  static constexpr std::string_view record_name = "AttachmentDeleteArgs";
  static constexpr auto fields() {
    using R = AttachmentDeleteArgs;
    return std::tuple{json::required("session_id", &R::session_id), json::required("id", &R::id)};
  }
};

// Returned by both save and register: the folder path where the file lies and its size in bytes.
struct AttachmentInfo {
  std::string storage_path;
  uint64_t size_bytes = 0;
  static constexpr std::string_view record_name = "AttachmentInfo";
  static constexpr auto fields() {
    return std::tuple{json::required("storage_path", &AttachmentInfo::storage_path),
                      json::required("size_bytes", &AttachmentInfo::size_bytes)};
  }
};

struct AttachmentData {
  std::string data_base64;
  static constexpr std::string_view record_name = "AttachmentData";
  static constexpr auto fields() {
    return std::tuple{json::required("data_base64", &AttachmentData::data_base64)};
  }
};

// Result of extraction: where the Markdown was written, the image file names that go with it, and
// its character and page counts, both held in 32 bits.
struct AttachmentExtract {
  std::string markdown_path;
  std::vector<std::string> image_filenames;
  uint32_t markdown_chars = 0;
  uint32_t page_count = 0;
  static constexpr std::string_view record_name = "AttachmentExtract";
  static constexpr auto fields() {
    using R = AttachmentExtract;
    return std::tuple{json::required("markdown_path", &R::markdown_path),
                      json::required("image_filenames", &R::image_filenames),
                      json::required("markdown_chars", &R::markdown_chars),
                      json::required("page_count", &R::page_count)};
  }
};

// Each command takes the argument record it is registered with in register_documents_commands and
// returns the matching result record, or nothing for delete.
AttachmentInfo attachment_save(const AttachmentSaveArgs& args);
AttachmentInfo attachment_register(const AttachmentFileArgs& args);
AttachmentData attachment_read_base64(const AttachmentFileArgs& args);
AttachmentData attachment_read_relative(const AttachmentReadRelativeArgs& args);
AttachmentExtract attachment_extract(const AttachmentFileArgs& args);
void attachment_delete(const AttachmentDeleteArgs& args);

}  // namespace orvu::documents
