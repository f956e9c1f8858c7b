/*
 * Turns one file into text chosen by its lower-cased extension: plain text files are read and must
 * be valid UTF-8, pictures get a fixed notice, and PDF, DOCX, PPTX and XLSX go first to the
 * converter and, when it throws, to the readers here. A converter answer keeps its folder, because
 * its image paths point into it. Any other extension throws before the file is touched.
 */
#include "documents/extract.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/files.hpp"
#include "documents/internal/office_parts.hpp"
#include "documents/office.hpp"
#include "documents/pdf_parser.hpp"
#include "documents/texts.hpp"
#include "documents/units.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

// Read errors and invalid UTF-8 both come out as FAILED_UTF8.
ExtractedText read_text_file(const fs::path& path, const std::string& ext) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(FAILED_UTF8, e.detail()));
  }
  if (!core::is_valid_utf8(text))
    throw AppError::other(fmt::format(FAILED_UTF8, "stream did not contain valid UTF-8"));
  return {std::move(text), 1, ext, {}};
}

// Uses the object parser only. Unreadable pages are skipped and separators carry the 1-based page
// number, none before the first text: page 1 text, page 2 unreadable, page 3 text gives text 1,
// separator 3, text 3. The count is all pages, read or not.
ExtractedText pdf_text(const fs::path& path) {
  PdfObjects pdf(path);
  std::string out;
  uint32_t count = pdf.page_count();
  for (uint32_t n = 1; n <= count; ++n) {
    std::string page;
    try {
      page = pdf.page_text(n - 1);
    } catch (const AppError&) {
      continue;
    }
    if (out.empty()) {
      out += page;
    } else if (!page.empty()) {
      out += fmt::format(PAGE_SEPARATOR, n);
      out += page;
    }
  }
  if (core::trim_unicode_space(out).empty()) out = NO_PDF_TEXT;
  return {std::move(out), count, "pdf", {}};
}

ExtractedText pptx_text(const fs::path& path) {
  std::unique_ptr<ZipPackage> pkg;
  require_regular_file(path);
  try {
    pkg = std::make_unique<ZipPackage>(path);
  } catch (const ZipError& e) {
    throw AppError::other(fmt::format(PPTX_NOT_ZIP, e.text));
  }
  std::vector<std::string> slides;
  for (uint64_t i = 0; i < pkg->count(); ++i) {
    auto name = pkg->name(i);
    // rfind at 0 tests for the prefix, so only ppt/slides/slide*.xml entries are taken.
    if (name && name->rfind("ppt/slides/slide", 0) == 0 && name->ends_with(".xml"))
      slides.push_back(*name);
  }
  // Ordered by the number in the name, so slide10 follows slide9; ties keep package order.
  std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
    return slide_number(a) < slide_number(b);
  });
  std::string out;
  // One budget shared by all slides, so its limit covers the whole deck.
  DocumentBudget budget;
  for (size_t n = 1; n <= slides.size(); ++n) {
    PartRuns runs;
    try {
      runs = part_text_runs(*pkg, slides[n - 1], "a:t", budget);
    } catch (const ZipError& e) {
      throw AppError::other(fmt::format(FAILED_TO_READ_ENTRY, slides[n - 1], e.text));
    } catch (const BudgetSpent&) {
      throw AppError::other(fmt::format(DOCUMENT_TOO_LARGE, MAX_DOCUMENT_XML_BYTES >> 20));
    }
    if (!runs.utf8)
      throw AppError::other(fmt::format(FAILED_SLIDE_XML, "stream did not contain valid UTF-8"));
    if (!runs.refused.empty()) throw AppError::other(fmt::format(FAILED_SLIDE_XML, runs.refused));
    // Cut text is kept, with a notice after it, rather than refused.
    if (runs.cut) runs.text += "\n" + fmt::format(TEXT_CUT, MAX_DOCUMENT_TEXT_BYTES >> 20);
    std::string& text = runs.text;
    // A slide without text is left out but keeps its number, so an empty slide 2 gives headings 1
    // and 3.
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format(SLIDE_HEADING, n);
    out += '\n';
    out += text;
    out += '\n';
  }
  if (core::trim_unicode_space(out).empty()) out = NO_PPTX_TEXT;
  // The unit count is every slide found, empty ones included.
  return {std::move(out), slides.size(), "pptx", {}};
}

ExtractedText workbook_text(const fs::path& path) {
  DocUnits units = read_sheet_units(path);
  std::string out;
  for (const auto& u : units.units) {
    if (!out.empty()) out += '\n';
    out += "--- " + u.label + " ---\n";
    out += u.text;
    out += '\n';
  }
  return {std::move(out), units.total_units, "xlsx", {}};
}

ExtractedText extract_text(const fs::path& path) {
  std::string ext = lower_extension(path);
  if (ext == "md" || ext == "txt" || ext == "csv" || ext == "log" || ext == "json")
    return read_text_file(path, ext);
  if (ext == "png" || ext == "jpg" || ext == "gif" || ext == "bmp" || ext == "jpeg" ||
      ext == "tiff" || ext == "webp")
    return {std::string(OCR_UNAVAILABLE), 0, "image", {}};
  // Checked before require_regular_file, so an unsupported type is reported as such.
  if (ext != "pdf" && ext != "docx" && ext != "pptx" && ext != "xlsx")
    throw AppError::other(fmt::format(UNSUPPORTED_FILE_FORMAT, ext));
  // Neither the converter nor a reader may wait on a FIFO planted under a document's name.
  require_regular_file(path);
  remove_old_conversions();
  try {
    Conversion c = run_mineru(path, ext);
    log::info(TARGET_FILES, MINERU_SUCCEEDED, c.text.text.size(), c.text.images.size());
    // The answer's image paths lie in the conversion's folder: it stays for the page to read.
    c.folder->keep();
    return std::move(c.text);
  } catch (const AppError& e) {
    log::warn(TARGET_FILES, MINERU_FELL_BACK, e.display());
  }
  // The readers by extension; anything that reaches the end is xlsx.
  if (ext == "pdf") return pdf_text(path);
  if (ext == "docx") return {docx_text(path), 1, "docx", {}};
  if (ext == "pptx") return pptx_text(path);
  return workbook_text(path);
}

}  // namespace orvu::documents
