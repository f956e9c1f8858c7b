// Word and PowerPoint packages: text runs, slide texts with speaker notes, and the package parts
// that hold their pictures. XML is walked in document order, which is the order of the parser's
// events; whitespace-only text and CDATA are not character data here.
#include "documents/office.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "documents/texts.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

std::string_view local_name(std::string_view qualified) {
  size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Parses what it can; an error leaves the nodes read before it.
pugi::xml_parse_result parse(pugi::xml_document& doc, std::string_view xml) {
  return doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
}

template <class Visit>
void walk(const pugi::xml_node& node, Visit& visit) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      visit.start(c);
      walk(c, visit);
      visit.end(c);
    } else if (c.type() == pugi::node_pcdata) {
      visit.text(c.value());
    }
  }
}

std::string read_utf8_part(const ZipPackage& pkg, const std::string& name) {
  std::string xml = pkg.read(name);
  if (!core::is_valid_utf8(xml)) throw AppError::io("stream did not contain valid UTF-8");
  return xml;
}

}  // namespace

std::string xml_text_runs(std::string_view xml, std::string_view tag) {
  struct Runs {
    explicit Runs(std::string_view n) : name(n) {}
    std::string_view name;
    bool inside = false;
    std::string current;
    std::vector<std::string> runs;
    void start(const pugi::xml_node& n) {
      if (local_name(n.name()) == name) {
        current.clear();
        inside = true;
      }
    }
    void end(const pugi::xml_node& n) {
      if (local_name(n.name()) == name) {
        if (!current.empty()) runs.push_back(current);
        inside = false;
      }
    }
    void text(const char* t) {
      if (inside) current += t;
    }
  } runs(local_name(tag));
  pugi::xml_document doc;
  parse(doc, xml);
  walk(doc, runs);
  std::string out;
  for (size_t i = 0; i < runs.runs.size(); ++i) {
    if (i) out += ' ';
    out += runs.runs[i];
  }
  return out;
}

std::string slide_xml_text(const ZipPackage& pkg, const std::string& name) {
  std::string xml;
  try {
    xml = pkg.read(name);
  } catch (const ZipError& e) {
    throw AppError::other(fmt::format(PART_MISSING, name, e.text));
  }
  if (!core::is_valid_utf8(xml)) throw AppError::io("stream did not contain valid UTF-8");
  pugi::xml_document doc;
  auto result = parse(doc, xml);
  if (!result) throw AppError::other(fmt::format(XML_PARSE_ERROR, name, result.description()));
  struct Slide {
    std::string out;
    bool collecting = false;
    void start(const pugi::xml_node& n) {
      auto l = local_name(n.name());
      if (l == "p" && !out.empty()) out += '\n';
      if (l == "t") collecting = true;
    }
    void end(const pugi::xml_node& n) {
      if (local_name(n.name()) == "t") collecting = false;
    }
    void text(const char* t) {
      if (collecting) out += t;
    }
  } slide;
  walk(doc, slide);
  return slide.out;
}

std::vector<std::pair<std::string, std::string>> part_image_targets(const ZipPackage& pkg,
                                                                    const std::string& rels,
                                                                    const std::string& folder) {
  std::string xml;
  try {
    xml = pkg.read(rels);
  } catch (const ZipError&) {
    return {};
  }
  if (!core::is_valid_utf8(xml)) throw AppError::io("stream did not contain valid UTF-8");
  struct Targets {
    const std::string& folder;
    std::vector<std::pair<std::string, std::string>> out;
    void start(const pugi::xml_node& n) {
      if (local_name(n.name()) != "Relationship") return;
      std::optional<std::string> id, target;
      bool external = false, image = false;
      for (auto a : n.attributes()) {
        auto l = local_name(a.name());
        std::string v = a.value();
        if (l == "TargetMode") external = v == "External";
        if (l == "Target") target = v;
        if (l == "Type") image = v.size() >= 6 && v.ends_with("/image");
        if (l == "Id") id = v;
      }
      if (external || !id || !target || !image) return;
      out.emplace_back(*id, resolve(*target));
    }
    std::string resolve(const std::string& t) const {
      if (t.empty()) return folder + "/";
      if (t.rfind("../", 0) == 0) {
        std::string rest = t.substr(3);
        size_t slash = folder.rfind('/');
        if (slash != std::string::npos && slash > 0) return folder.substr(0, slash) + "/" + rest;
        return rest;
      }
      if (t[0] == '/')
        return t.substr(t.find_first_not_of('/') == std::string::npos ? t.size()
                                                                      : t.find_first_not_of('/'));
      return folder + "/" + t;
    }
    void end(const pugi::xml_node&) {}
    void text(const char*) {}
  } targets{folder, {}};
  pugi::xml_document doc;
  parse(doc, xml);
  walk(doc, targets);
  return targets.out;
}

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

namespace {

std::unique_ptr<ZipPackage> open_package(const fs::path& path, std::string_view not_zip) {
  // The open failure of the file itself is an I/O error; anything after it is the archive's.
  if (FILE* f = std::fopen(path.c_str(), "rb"))
    std::fclose(f);
  else
    throw AppError::io_errno(errno);
  try {
    return std::make_unique<ZipPackage>(path);
  } catch (const ZipError& e) {
    throw AppError::other(fmt::format(fmt::runtime(not_zip), e.text));
  }
}

}  // namespace

std::string docx_text(const fs::path& path) {
  auto pkg = open_package(path, DOCX_NOT_ZIP);
  std::string xml;
  try {
    xml = pkg->read("word/document.xml");
  } catch (const ZipError& e) {
    // A missing part and one that cannot be unpacked read differently.
    if (!pkg->contains("word/document.xml"))
      throw AppError::other(fmt::format(DOCX_NO_DOCUMENT, e.text));
    throw AppError::other(fmt::format(DOCX_READ_FAILED, e.text));
  }
  if (!core::is_valid_utf8(xml))
    throw AppError::other(fmt::format(DOCX_READ_FAILED, "stream did not contain valid UTF-8"));
  return xml_text_runs(xml, "w:t");
}

DocUnits read_docx_units(const fs::path& path) {
  std::string text = docx_text(path);
  std::vector<std::string> refs;
  try {
    auto pkg = open_package(path, DOCX_NOT_ZIP);
    for (auto& [id, name] : part_image_targets(*pkg, "word/_rels/document.xml.rels", "word"))
      if (std::find(refs.begin(), refs.end(), name) == refs.end()) refs.push_back(name);
  } catch (const AppError&) {
    refs.clear();
  }
  DocUnits out{"docx", "document", 1, {}};
  out.units.push_back({1, std::string(LABEL_DOCUMENT), std::move(text), false, std::move(refs)});
  return out;
}

namespace {

// The blip references of a slide mapped through its relationships to part names.
std::vector<std::string> slide_image_refs(const ZipPackage& pkg, const std::string& slide) {
  std::string xml;
  try {
    xml = read_utf8_part(pkg, slide);
  } catch (...) {
    return {};
  }
  struct Blips {
    std::vector<std::string> ids;
    void start(const pugi::xml_node& n) {
      if (local_name(n.name()) != "blip") return;
      for (auto a : n.attributes())
        if (local_name(a.name()) == "embed" &&
            std::find(ids.begin(), ids.end(), a.value()) == ids.end())
          ids.emplace_back(a.value());
    }
    void end(const pugi::xml_node&) {}
    void text(const char*) {}
  } blips;
  pugi::xml_document doc;
  parse(doc, xml);
  walk(doc, blips);
  if (blips.ids.empty()) return {};
  std::vector<std::pair<std::string, std::string>> targets;
  try {
    std::string file = slide.substr(slide.rfind('/') + 1);
    targets = part_image_targets(pkg, "ppt/slides/_rels/" + file + ".rels", "ppt/slides");
  } catch (const AppError&) {
    return {};
  }
  std::vector<std::string> refs;
  for (const auto& id : blips.ids) {
    auto t = std::find_if(targets.begin(), targets.end(), [&](auto& p) { return p.first == id; });
    if (t != targets.end() && std::find(refs.begin(), refs.end(), t->second) == refs.end())
      refs.push_back(t->second);
  }
  return refs;
}

}  // namespace

DocUnits read_pptx_units(const fs::path& path) {
  auto pkg = open_package(path, PPTX_NOT_ZIP);
  std::vector<std::string> slides;
  std::set<std::string> notes;
  for (uint64_t i = 0; i < pkg->count(); ++i) {
    auto name = pkg->name(i);
    if (!name || !name->ends_with(".xml")) continue;
    if (name->rfind("ppt/slides/slide", 0) == 0)
      slides.push_back(*name);
    else if (name->rfind("ppt/notesSlides/notesSlide", 0) == 0)
      notes.insert(*name);
  }
  std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
    return slide_number(a) < slide_number(b);
  });
  DocUnits out{"pptx", "slide", static_cast<uint32_t>(slides.size()), {}};
  for (const auto& slide : slides) {
    uint32_t n = slide_number(slide);
    std::string text = slide_xml_text(*pkg, slide);
    std::string notes_name = fmt::format("ppt/notesSlides/notesSlide{}.xml", n);
    if (notes.count(notes_name)) {
      std::string notes_text = slide_xml_text(*pkg, notes_name);
      if (!core::trim_unicode_space(notes_text).empty()) {
        text += SPEAKER_NOTES;
        text += notes_text;
      }
    }
    bool low = is_low_text(text);
    out.units.push_back(
        {n, fmt::format(LABEL_SLIDE, n), std::move(text), low, slide_image_refs(*pkg, slide)});
  }
  return out;
}

}  // namespace orvu::documents
