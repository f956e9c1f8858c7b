// Text extraction: the text of one file in one answer, through the converter where it helps and
// our own readers otherwise.
//
// Thread safety: stateless.
#pragma once

#include <filesystem>
#include <string>

#include "documents/converter.hpp"

namespace orvu::documents {

// For a canonical path inside the application data folder.
ExtractedText extract_text(const std::filesystem::path& path);

ExtractedText read_text_file(const std::filesystem::path& path, const std::string& ext);
ExtractedText pdf_text(const std::filesystem::path& path);
ExtractedText pptx_text(const std::filesystem::path& path);
// The sheets of a workbook under their headings, as the document unit reader reads them.
ExtractedText workbook_text(const std::filesystem::path& path);

}  // namespace orvu::documents
