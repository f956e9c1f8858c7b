// Word, PowerPoint and workbook files as document units, and the Office XML helpers shared with
// text extraction and the document image command. Parts are streamed through the parser as they
// unpack, and what one document may unpack and keep is bounded (internal/office_parts.hpp).
//
// Thread safety: stateless; every call opens its own files and readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/units.hpp"

namespace orvu::documents {

class ZipPackage;
struct DocumentBudget;

// The text runs of one part: elements whose local name matches tag's ("w:t" → "t"), joined by
// one space; an XML error ends the runs. Throws ZipError for the archive's failures and
// BudgetSpent; the other outcomes are in the answer.
struct PartRuns {
  std::string text;
  bool utf8 = true;
  std::string refused;  // why the parser refused the part (nesting, a tag past its bound)
  bool cut = false;     // the text stopped at the document's text budget
};
PartRuns part_text_runs(const ZipPackage& pkg, const std::string& name, std::string_view tag,
                        DocumentBudget& budget);
// Paragraph-separated text of a slide or notes part. Errors: "Missing {name}: {error}", Io,
// "XML parse error in {name}: {error}".
std::string slide_xml_text(const ZipPackage& pkg, const std::string& name, DocumentBudget& budget);
// (relationship Id, part name) of the image relationships in rels, resolved against folder.
std::vector<std::pair<std::string, std::string>> part_image_targets(const ZipPackage& pkg,
                                                                    const std::string& rels,
                                                                    const std::string& folder,
                                                                    DocumentBudget& budget);
// Every ASCII digit of the name as one number; 0 when none or too large.
uint32_t slide_number(std::string_view name);

// The text of word/document.xml. Errors as the document unit reader lists them.
std::string docx_text(const std::filesystem::path& path);

DocUnits read_docx_units(const std::filesystem::path& path);
DocUnits read_pptx_units(const std::filesystem::path& path);
DocUnits read_sheet_units(const std::filesystem::path& path);

}  // namespace orvu::documents
