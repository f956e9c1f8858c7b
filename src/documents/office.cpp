// Word and PowerPoint packages: text runs, slide texts with speaker notes, and the package parts
// that hold their pictures. Each part is read as a stream of parser events in document order;
// whitespace-only text and CDATA are not character data here.
#include "documents/office.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/failure_text.hpp"
#include "core/text.hpp"
#include "documents/files.hpp"
#include "documents/internal/office_parts.hpp"
#include "documents/texts.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";
// More pictures than any real slide or document holds; past it the rest are not listed.
constexpr size_t MAX_IMAGE_REFS = 10000;

// "w:t" gives "t"; a name without a prefix stays as it is.
std::string_view local_name(std::string_view qualified) {
  size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Collects the text of each element with the given local name, kept runs joined by single spaces,
// all through the document's text budget.
class Runs : public XmlHandler {
 public:
  Runs(std::string_view name, DocumentBudget& budget) : name_(name), budget_(budget) {}
  void start(std::string_view n, const XmlAttrs&) override {
    if (n != name_) return;
    current_.clear();
    inside_ = true;
  }
  void end(std::string_view n) override {
    if (n != name_) return;
    inside_ = false;
    if (current_.empty()) return;
    // The separator and the run each go through keep; once either does not fit, done ends the
    // parse.
    if ((!out.empty() && !budget_.keep(out, " ")) || !budget_.keep(out, current_)) done = true;
  }
  void text(std::string_view t, bool cdata) override {
    // One run never holds more than the text budget can still take.
    if (inside_ && !cdata && current_.size() <= budget_.text_left)
      current_.append(t.substr(0, budget_.text_left + 1 - current_.size()));
  }
  std::string out;

 private:
  std::string_view name_;
  DocumentBudget& budget_;
  bool inside_ = false;
  std::string current_;
};

// The text of a slide or notes part, and the picture Ids of its blips.
class SlideText : public XmlHandler {
 public:
  explicit SlideText(DocumentBudget& budget) : budget_(budget) {}
  // A newline is kept before every paragraph but the first; picture Ids are kept once each, in
  // order of first use, up to MAX_IMAGE_REFS.
  void start(std::string_view n, const XmlAttrs& attrs) override {
    if (n == "p" && !out.empty()) keep("\n");
    if (n == "t") collecting_ = true;
    if (n == "blip" && ids.size() < MAX_IMAGE_REFS) {
      std::string id(attrs.get("embed"));
      // has is checked as well, since get gives the same empty text for an absent attribute as for
      // an empty one.
      if (attrs.has("embed") && seen_.insert(id).second) ids.push_back(std::move(id));
    }
  }
  void end(std::string_view n) override {
    if (n == "t") collecting_ = false;
  }
  void text(std::string_view t, bool cdata) override {
    if (collecting_ && !cdata) keep(t);
  }
  std::string out;
  std::vector<std::string> ids;
  bool cut = false;

 private:
  void keep(std::string_view t) {
    if (!budget_.keep(out, t)) cut = done = true;
  }
  DocumentBudget& budget_;
  bool collecting_ = false;
  std::unordered_set<std::string> seen_;
};

struct Slide {
  std::string text;
  std::vector<std::string> blips;
  bool cut = false;
};

// An archive failure names the part; invalid UTF-8 is an I/O error; any parser failure, refusals
// included, fails the read.
Slide read_slide(const ZipPackage& pkg, const std::string& name, DocumentBudget& budget) {
  SlideText slide(budget);
  PartRead r;
  try {
    r = parse_part(pkg, name, slide, budget);
  } catch (const ZipError& e) {
    throw AppError::other(fmt::format(PART_MISSING, name, e.text));
  }
  if (!r.utf8) throw AppError::io(std::string(INVALID_UTF8));
  if (!r.xml_error.empty()) throw AppError::other(fmt::format(XML_PARSE_ERROR, name, r.xml_error));
  return {std::move(slide.out), std::move(slide.ids), slide.cut};
}

// Examples: folder "ppt/slides" with "../media/a.png" gives "ppt/media/a.png"; "/word/media/a.png"
// gives "word/media/a.png"; "media/a.png" in "word" gives "word/media/a.png". Only one leading
// "../" is resolved.
std::string resolve_target(const std::string& folder, const std::string& t) {
  if (t.empty()) return folder + "/";
  if (t.rfind("../", 0) == 0) {
    std::string rest = t.substr(3);
    size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) return folder.substr(0, slash) + "/" + rest;
    return rest;
  }
  if (t[0] == '/') {
    size_t first = t.find_first_not_of('/');
    return first == std::string::npos ? std::string() : t.substr(first);
  }
  return folder + "/" + t;
}

class Targets : public XmlHandler {
 public:
  explicit Targets(const std::string& folder) : folder_(folder) {}
  void start(std::string_view n, const XmlAttrs& a) override {
    if (n != "Relationship") return;
    std::string_view type = a.get("Type");
    bool image = type.size() >= 6 && type.ends_with("/image");
    // External links, and entries without an Id or Target, are skipped.
    if (a.get("TargetMode") == "External" || !a.has("Id") || !a.has("Target") || !image) return;
    out.emplace_back(std::string(a.get("Id")),
                     resolve_target(folder_, std::string(a.get("Target"))));
    if (out.size() >= MAX_IMAGE_REFS) done = true;
  }
  std::vector<std::pair<std::string, std::string>> out;

 private:
  const std::string& folder_;
};

std::unique_ptr<ZipPackage> open_package(const fs::path& path, const core::FailureText& not_zip) {
  // The open failure of the file itself is an I/O error; anything after it is the archive's.
  require_regular_file(path);
  try {
    return std::make_unique<ZipPackage>(path);
  } catch (const ZipError& e) {
    throw AppError::other(not_zip.with(e.text));
  }
}

std::string too_large_text() {
  return fmt::format(DOCUMENT_TOO_LARGE, MAX_DOCUMENT_XML_BYTES >> 20);
}

}  // namespace

PartRuns part_text_runs(const ZipPackage& pkg, const std::string& name, std::string_view tag,
                        DocumentBudget& budget) {
  Runs runs(local_name(tag), budget);
  PartRead r = parse_part(pkg, name, runs, budget);
  // The parser's error is passed on only when it was a refusal; after malformed XML the runs
  // collected before the failure are returned.
  PartRuns out{std::move(runs.out), r.utf8, r.refused ? r.xml_error : "", r.cut};
  return out;
}

std::string slide_xml_text(const ZipPackage& pkg, const std::string& name, DocumentBudget& budget) {
  Slide s = read_slide(pkg, name, budget);
  if (s.cut) s.text += "\n" + fmt::format(TEXT_CUT, MAX_DOCUMENT_TEXT_BYTES >> 20);
  return s.text;
}

std::vector<std::pair<std::string, std::string>> part_image_targets(const ZipPackage& pkg,
                                                                    const std::string& rels,
                                                                    const std::string& folder,
                                                                    DocumentBudget& budget) {
  Targets targets(folder);
  PartRead r;
  try {
    r = parse_part(pkg, rels, targets, budget);
  } catch (const ZipError&) {
    return {};
  }
  if (!r.utf8) throw AppError::io(std::string(INVALID_UTF8));
  return std::move(targets.out);
}

// All digits in the name are joined: "ppt/slides/slide12.xml" gives 12. No digits, or a value past
// UINT32_MAX, gives 0.
uint32_t slide_number(std::string_view name) {
  uint64_t n = 0;
  bool any = false;
  for (char c : name) {
    if (c < '0' || c > '9') continue;
    any = true;
    n = n * 10 + uint64_t(c - '0');
    if (n > UINT32_MAX) return 0;
  }
  return any ? static_cast<uint32_t>(n) : 0;
}

std::string docx_text(const fs::path& path) {
  auto pkg = open_package(path, DOCX_NOT_ZIP);
  DocumentBudget budget;
  PartRuns runs;
  try {
    runs = part_text_runs(*pkg, "word/document.xml", "w:t", budget);
  } catch (const ZipError& e) {
    // A missing part and one that cannot be unpacked read differently.
    if (!pkg->contains("word/document.xml"))
      throw AppError::other(fmt::format(DOCX_NO_DOCUMENT, e.text));
    throw AppError::other(fmt::format(DOCX_READ_FAILED, e.text));
  } catch (const BudgetSpent&) {
    throw AppError::other(fmt::format(DOCX_READ_FAILED, too_large_text()));
  }
  if (!runs.utf8) throw AppError::other(fmt::format(DOCX_READ_FAILED, INVALID_UTF8));
  if (!runs.refused.empty()) throw AppError::other(fmt::format(DOCX_READ_FAILED, runs.refused));
  if (runs.cut) runs.text += "\n" + fmt::format(TEXT_CUT, MAX_DOCUMENT_TEXT_BYTES >> 20);
  return std::move(runs.text);
}

DocUnits read_docx_units(const fs::path& path) {
  // The text is read first and its errors stop the call; failures while listing pictures only
  // leave refs empty. The package is opened again, with a budget of its own.
  std::string text = docx_text(path);
  std::vector<std::string> refs;
  try {
    auto pkg = open_package(path, DOCX_NOT_ZIP);
    DocumentBudget budget;
    std::set<std::string> seen;
    for (auto& [id, name] :
         part_image_targets(*pkg, "word/_rels/document.xml.rels", "word", budget))
      if (seen.insert(name).second) refs.push_back(name);
  } catch (const AppError&) {
    refs.clear();
  } catch (const BudgetSpent&) {
    refs.clear();
  }
  DocUnits out{"docx", "document", 1, {}};
  out.units.push_back({1, std::string(LABEL_DOCUMENT), std::move(text), false, std::move(refs)});
  return out;
}

namespace {

// The blip Ids of a slide mapped through its relationships to part names.
std::vector<std::string> slide_image_refs(const ZipPackage& pkg, const std::string& slide,
                                          const std::vector<std::string>& ids,
                                          DocumentBudget& budget) {
  // The first relationship with each Id wins; refs follow the order of the blips, each part name
  // once.
  if (ids.empty()) return {};
  std::map<std::string, std::string> first;
  try {
    // "ppt/slides/slide3.xml" looks up "ppt/slides/_rels/slide3.xml.rels".
    std::string file = slide.substr(slide.rfind('/') + 1);
    for (auto& [id, name] :
         part_image_targets(pkg, "ppt/slides/_rels/" + file + ".rels", "ppt/slides", budget))
      first.emplace(id, name);
  } catch (const AppError&) {
    return {};
  }
  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto t = first.find(id);
    if (t != first.end() && seen.insert(t->second).second) refs.push_back(t->second);
  }
  return refs;
}

}  // namespace

DocUnits read_pptx_units(const fs::path& path) {
  auto pkg = open_package(path, PPTX_NOT_ZIP);
  std::vector<std::string> slides;
  std::set<std::string> notes;
  for (uint64_t i = 0; i < pkg->count(); ++i) {
    // An entry may have no name; such entries are skipped.
    auto name = pkg->name(i);
    if (!name || !name->ends_with(".xml")) continue;
    if (name->rfind("ppt/slides/slide", 0) == 0)
      slides.push_back(*name);
    else if (name->rfind("ppt/notesSlides/notesSlide", 0) == 0)
      notes.insert(*name);
  }
  // Stable, so names with the same number keep their order in the archive.
  std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
    return slide_number(a) < slide_number(b);
  });
  DocUnits out{"pptx", "slide", static_cast<uint32_t>(slides.size()), {}};
  DocumentBudget budget;
  try {
    for (const auto& name : slides) {
      uint32_t n = slide_number(name);
      Slide slide = read_slide(*pkg, name, budget);
      std::string notes_name = fmt::format("ppt/notesSlides/notesSlide{}.xml", n);
      // Notes are found by the slide's number, not through relationships, and are skipped once the
      // slide's own text was cut.
      if (!slide.cut && notes.count(notes_name)) {
        Slide notes_text = read_slide(*pkg, notes_name, budget);
        if (!core::trim_unicode_space(notes_text.text).empty()) {
          slide.text += SPEAKER_NOTES;
          slide.text += notes_text.text;
        }
        // A cut in the notes marks the whole slide as cut.
        slide.cut = notes_text.cut;
      }
      if (slide.cut) slide.text += "\n" + fmt::format(TEXT_CUT, MAX_DOCUMENT_TEXT_BYTES >> 20);
      bool low = is_low_text(slide.text);
      // Uses the same budget as the text, so relationship parts count against the document's XML
      // limit.
      auto refs = slide_image_refs(*pkg, name, slide.blips, budget);
      out.units.push_back(
          {n, fmt::format(LABEL_SLIDE, n), std::move(slide.text), low, std::move(refs)});
    }
  } catch (const BudgetSpent&) {
    throw AppError::other(too_large_text());
  }
  return out;
}

}  // namespace orvu::documents
