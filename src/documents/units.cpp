// The document unit reader: picks a reader by the file's extension and builds its units.
#include "documents/units.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/engine.hpp"
#include "documents/files.hpp"
#include "documents/office.hpp"
#include "documents/pdf_parser.hpp"
#include "documents/sheets.hpp"
#include "documents/texts.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {
// A text file of at most this many bytes is one unit; a longer one is cut at line ends into parts
// of at least this many bytes.
constexpr size_t TEXT_WINDOW_BYTES = 20000;
}

// total_units is copied from the DocUnits, not counted from units, so a PDF read over a page range
// still reports every page it has.
nlohmann::ordered_json to_json(const DocUnits& d) {
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (const auto& u : d.units) {
    nlohmann::ordered_json j;
    j["n"] = u.n;
    j["label"] = u.label;
    j["text"] = u.text;
    j["low_text"] = u.low_text;
    if (!u.image_refs.empty()) j["image_refs"] = u.image_refs;
    units.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["doc_format"] = d.doc_format;
  out["unit_kind"] = d.unit_kind;
  out["total_units"] = d.total_units;
  out["units"] = std::move(units);
  return out;
}

bool is_low_text(std::string_view text) {
  // Counts bytes after trimming: 63 bytes of text between blank lines is low, 64 bytes is not.
  return core::trim_unicode_space(text).size() < LOW_TEXT_BYTES;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // A size of 1 is a lone dot, as in "notes."; that name and any name whose extension is not valid
  // UTF-8 give an empty extension.
  if (ext.size() <= 1 || !core::is_valid_utf8(ext)) return "";
  std::string out;
  // ICU lower-cases the text after the dot, so "Report.PDF" gives "pdf".
  icu::UnicodeString::fromUTF8(ext.substr(1)).toLower().toUTF8String(out);
  return out;
}

namespace {

// count is at least 1: a start past the end gives the last page, an end before the start the
// start page alone.
void clamp_range(uint32_t count, std::optional<uint32_t> start_in, std::optional<uint32_t> end_in,
                 uint32_t& start, uint32_t& end) {
  start = start_in ? std::clamp<uint32_t>(*start_in, 1, count) : 1;
  // With count 10, a start of 4 and no end this reads pages 4 to 10.
  end = end_in ? std::clamp<uint32_t>(*end_in, start, count) : count;
}

DocUnit pdf_unit(uint32_t n, std::string text) {
  // The stored text is the trimmed one, and the low flag is judged on that same trimmed text.
  std::string trimmed(core::trim_unicode_space(text));
  bool low = trimmed.size() < LOW_TEXT_BYTES;
  return {n, fmt::format(LABEL_PAGE, n), std::move(trimmed), low, {}};
}

DocUnits pdf_by_engine(EngineSession& engine, const fs::path& path, std::optional<uint32_t> s,
                       std::optional<uint32_t> e) {
  EngineDoc doc = engine.open(path);
  uint32_t count = doc.page_count();
  DocUnits out{"pdf", "page", count, {}};
  // A PDF with no pages gives no units but still its format and unit kind.
  if (count == 0) return out;
  uint32_t start = 1, end = count;
  clamp_range(count, s, e, start, end);
  // The object walk needs the parser; opened only once a page has enough text to ask.
  std::unique_ptr<PdfObjects> objects;
  bool objects_failed = false;
  for (uint32_t n = start; n <= end; ++n) {
    double w = 0, h = 0;
    doc.page_size(n - 1, n, w, h);
    std::string text = doc.page_text(n - 1).value_or("");
    // Text that is not valid UTF-8 is dropped, so that page ends up low text and gets a picture
    // reference.
    if (!core::is_valid_utf8(text)) text.clear();
    DocUnit unit = pdf_unit(n, std::move(text));
    // A page with too little text is taken to be a picture without asking the parser.
    bool picture = unit.low_text;
    if (!picture && !objects_failed) {
      try {
        if (!objects) objects = std::make_unique<PdfObjects>(path);
        picture = objects->page_has_picture(n - 1);
      } catch (const AppError&) {
        // After the first parser failure it is never tried again, and the remaining pages with
        // enough text get no picture reference.
        objects_failed = true;
      }
    }
    if (picture) unit.image_refs.push_back(fmt::format("page:{}", n));
    out.units.push_back(std::move(unit));
  }
  return out;
}

DocUnits pdf_by_parser(const fs::path& path, std::optional<uint32_t> s, std::optional<uint32_t> e) {
  PdfObjects pdf(path);
  uint32_t count = pdf.page_count();
  DocUnits out{"pdf", "page", count, {}};
  // At least one page is always tried, so a PDF the parser finds no pages in still says so.
  uint32_t start = 1, end = 1;
  clamp_range(std::max(count, 1u), s, e, start, end);
  // Without an end the range runs to the last page; a PDF in which the parser finds no pages still
  // gives one empty unit for page 1.
  if (!e) end = std::max(count, start);
  for (uint32_t n = start; n <= end; ++n) {
    std::string text;
    try {
      text = pdf.page_text(n - 1);
    } catch (const AppError&) {
      // A page the parser cannot read becomes an empty, low-text unit, so the other pages are
      // still returned.
      text.clear();
    }
    out.units.push_back(pdf_unit(n, std::move(text)));
  }
  return out;
}

DocUnits read_pdf(const fs::path& path, std::optional<uint32_t> s, std::optional<uint32_t> e) {
  std::string unavailable;
  // bind writes the reason into unavailable when it gives no engine; that reason goes into the
  // warning below.
  if (auto engine = EngineSession::bind(unavailable)) return pdf_by_engine(*engine, path, s, e);
  log::warn(TARGET_READERS, ENGINE_MISSING_WARNING, unavailable);
  return pdf_by_parser(path, s, e);
}

std::string read_utf8_file(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(FAILED_UTF8, e.detail()));
  }
  if (!core::is_valid_utf8(text))
    throw AppError::other(fmt::format(FAILED_UTF8, "stream did not contain valid UTF-8"));
  return text;
}

DocUnits read_text(const fs::path& path) {
  // A read error and invalid UTF-8 both reach the caller as FAILED_UTF8.
  std::string text = read_utf8_file(path);
  DocUnits out{"text", "document", 0, {}};
  if (text.size() <= TEXT_WINDOW_BYTES) {
    out.units.push_back({1, std::string(LABEL_DOCUMENT), std::move(text), false, {}});
  } else {
    std::string window;
    uint32_t n = 1;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string::npos ? text.size() : nl;
      size_t line_end = end;
      // A trailing CR is removed only before an LF, so CRLF lines join the windows with plain LF.
      if (line_end > pos && text[line_end - 1] == '\r' && nl != std::string::npos) --line_end;
      window.append(text, pos, line_end - pos);
      // Every line gains an LF, including a last line that had none.
      window += '\n';
      pos = nl == std::string::npos ? text.size() : nl + 1;
      // A window closes once it reaches the limit, so it can run over by up to one line.
      if (window.size() >= TEXT_WINDOW_BYTES) {
        out.units.push_back({n, fmt::format(LABEL_PART, n), std::move(window), false, {}});
        window.clear();
        ++n;
      }
    }
    // A last window of only whitespace is dropped instead of becoming a part.
    if (!core::trim_unicode_space(window).empty())
      out.units.push_back({n, fmt::format(LABEL_PART, n), std::move(window), false, {}});
  }
  out.total_units = static_cast<uint32_t>(out.units.size());
  // A single part keeps the kind "document": one 25000-byte line fills Part 1, leaves an empty
  // window behind, and gives one unit.
  if (out.units.size() >= 2) out.unit_kind = "window";
  return out;
}

DocUnits read_image(const fs::path&) {
  DocUnits out{"image", "image", 1, {}};
  // A picture has no text, so it is low text, and "self" refers to the file itself.
  out.units.push_back({1, std::string(LABEL_IMAGE), "", true, {"self"}});
  return out;
}

}  // namespace

DocUnits read_sheet_units(const fs::path& path) {
  std::vector<Sheet> sheets;
  try {
    sheets = read_workbook(path);
  } catch (const SheetError& e) {
    // An error naming a sheet gives SHEET_UNREADABLE; one naming none gives SHEET_OPEN_FAILED.
    if (!e.sheet.empty()) throw AppError::other(fmt::format(SHEET_UNREADABLE, e.sheet, e.text));
    throw AppError::other(fmt::format(SHEET_OPEN_FAILED, e.text));
  }
  DocUnits out{"xlsx", "sheet", static_cast<uint32_t>(sheets.size()), {}};
  uint32_t i = 1;
  for (auto& s : sheets)
    out.units.push_back({i++, fmt::format(LABEL_SHEET, s.name), std::move(s.text), false, {}});
  if (!out.units.empty()) {
    try {
      ZipPackage pkg(path);
      auto& refs = out.units.front().image_refs;
      for (uint64_t k = 0; k < pkg.count(); ++k) {
        auto name = pkg.name(k);
        // rfind at position 0 tests for the prefix; each media entry is listed once, and all of
        // them go on the first sheet's unit.
        if (name && name->rfind("xl/media/", 0) == 0 &&
            std::find(refs.begin(), refs.end(), *name) == refs.end())
          refs.push_back(*name);
      }
    } catch (const ZipError&) {
    }
  }
  return out;
}

DocUnits read_doc_units(const fs::path& path, std::optional<uint32_t> unit_start,
                        std::optional<uint32_t> unit_end) {
  std::string ext = lower_extension(path);
  // The page range applies only to PDFs; the other readers always read the whole file.
  if (ext == "pdf") return read_pdf(path, unit_start, unit_end);
  if (ext == "xls" || ext == "xlsx" || ext == "xlsm") return read_sheet_units(path);
  if (ext == "pptx") return read_pptx_units(path);
  if (ext == "docx") return read_docx_units(path);
  if (ext == "md" || ext == "txt" || ext == "csv" || ext == "log" || ext == "json")
    return read_text(path);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp") return read_image(path);
  throw AppError::other(fmt::format(UNSUPPORTED_FORMAT, ext));
}

}  // namespace orvu::documents
