// Workbooks of Office Open XML (sheets, shared strings, inline strings) and OpenDocument (rows and
// cells with their repeat counts).
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "documents/internal/sheet_readers.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

std::string_view local(std::string_view q) {
  size_t c = q.rfind(':');
  return c == std::string_view::npos ? q : q.substr(c + 1);
}

pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view name) {
  for (auto a : n.attributes())
    if (local(a.name()) == name) return a;
  return {};
}

template <class F>
void each_element(const pugi::xml_node& n, std::string_view name, F f) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && local(c.name()) == name) f(c);
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  return {};
}

void load(pugi::xml_document& doc, const std::string& xml, const std::string& part) {
  auto r = doc.load_buffer(xml.data(), xml.size());
  if (!r) throw SheetError(fmt::format("{}: {}", part, r.description()));
}

// All text below n, phonetic runs left out.
void gather_text(const pugi::xml_node& n, std::string& out) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      out += c.value();
    else if (c.type() == pugi::node_element && local(c.name()) != "rPh")
      gather_text(c, out);
  }
}

// "BC12" → column 54, row 11 (0-based).
bool cell_ref(std::string_view ref, uint32_t& row, uint32_t& col) {
  size_t i = 0;
  uint64_t c = 0, r = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + uint64_t(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (c > MAX_COLS) return false;
    ++i;
  }
  if (c == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
    r = r * 10 + uint64_t(ref[i] - '0');
    if (r > MAX_ROWS) return false;
  }
  if (r == 0) return false;
  row = uint32_t(r - 1);
  col = uint32_t(c - 1);
  return true;
}

std::optional<double> number(const char* s) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0') return std::nullopt;
  return v;
}

std::string part_path(const std::string& target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  return "xl/" + target;
}

}  // namespace

std::vector<Sheet> read_xlsx(const fs::path& path) {
  std::unique_ptr<ZipPackage> pkg;
  try {
    pkg = std::make_unique<ZipPackage>(path);
  } catch (const ZipError& e) {
    throw SheetError(e.text);
  }
  auto read = [&](const std::string& name) {
    try {
      return pkg->read(name);
    } catch (const ZipError& e) {
      throw SheetError(fmt::format("{}: {}", name, e.text));
    }
  };
  pugi::xml_document wb, rels;
  load(wb, read("xl/workbook.xml"), "xl/workbook.xml");
  std::map<std::string, std::string> targets;
  if (pkg->contains("xl/_rels/workbook.xml.rels")) {
    load(rels, read("xl/_rels/workbook.xml.rels"), "xl/_rels/workbook.xml.rels");
    each_element(child(rels, "Relationships"), "Relationship", [&](const pugi::xml_node& r) {
      targets[attr(r, "Id").value()] = part_path(attr(r, "Target").value());
    });
  }
  std::vector<std::string> shared;
  if (pkg->contains("xl/sharedStrings.xml")) {
    pugi::xml_document sst;
    load(sst, read("xl/sharedStrings.xml"), "xl/sharedStrings.xml");
    each_element(child(sst, "sst"), "si", [&](const pugi::xml_node& si) {
      std::string s;
      gather_text(si, s);
      shared.push_back(std::move(s));
    });
  }
  std::vector<Sheet> out;
  each_element(child(child(wb, "workbook"), "sheets"), "sheet", [&](const pugi::xml_node& s) {
    Sheet sheet{attr(s, "name").value(), ""};
    auto t = targets.find(attr(s, "id").value());
    if (t == targets.end()) throw SheetError("the sheet's part is not listed", sheet.name);
    pugi::xml_document doc;
    try {
      load(doc, read(t->second), t->second);
    } catch (SheetError& e) {
      e.sheet = sheet.name;
      throw;
    }
    SheetGrid grid;
    uint32_t next_row = 0;
    each_element(child(child(doc, "worksheet"), "sheetData"), "row",
                 [&](const pugi::xml_node& row) {
                   uint32_t r = next_row;
                   if (auto ra = attr(row, "r")) r = ra.as_uint() ? ra.as_uint() - 1 : next_row;
                   next_row = r + 1;
                   uint32_t next_col = 0;
                   each_element(row, "c", [&](const pugi::xml_node& c) {
                     uint32_t cr = r, cc = next_col;
                     if (auto ref = attr(c, "r")) cell_ref(ref.value(), cr, cc);
                     next_col = cc + 1;
                     std::string type = attr(c, "t").value();
                     const char* v = child(c, "v").child_value();
                     Cell cell;
                     if (type == "s") {
                       char* end = nullptr;
                       unsigned long idx = std::strtoul(v, &end, 10);
                       if (end != v && idx < shared.size()) {
                         cell.type = Cell::Type::Text;
                         cell.s = shared[idx];
                       }
                     } else if (type == "inlineStr") {
                       cell.type = Cell::Type::Text;
                       gather_text(child(c, "is"), cell.s);
                     } else if (type == "str" || type == "d") {
                       cell.type = Cell::Type::Text;
                       cell.s = v;
                     } else if (type == "b") {
                       cell.type = Cell::Type::Bool;
                       cell.i = std::string_view(v) == "1" || std::string_view(v) == "true";
                     } else if (type == "e") {
                       cell.type = Cell::Type::Error;
                       cell.s = v;
                     } else if (auto d = number(v)) {
                       cell.type = Cell::Type::Float;
                       cell.d = *d;
                     }
                     if (cell.type == Cell::Type::Text && cell.s.empty())
                       cell.type = Cell::Type::Empty;
                     grid.put(cr, cc, std::move(cell));
                   });
                 });
    sheet.text = grid.text();
    out.push_back(std::move(sheet));
  });
  return out;
}

// ---- OpenDocument ----

std::vector<Sheet> read_ods(const fs::path& path) {
  std::unique_ptr<ZipPackage> pkg;
  std::string xml;
  try {
    pkg = std::make_unique<ZipPackage>(path);
    xml = pkg->read("content.xml");
  } catch (const ZipError& e) {
    throw SheetError(e.text);
  }
  pugi::xml_document doc;
  load(doc, xml, "content.xml");
  std::vector<Sheet> out;
  auto spreadsheet = child(child(child(doc, "document-content"), "body"), "spreadsheet");
  each_element(spreadsheet, "table", [&](const pugi::xml_node& table) {
    Sheet sheet{attr(table, "name").value(), ""};
    SheetGrid grid;
    uint32_t r = 0;
    auto rows = [&](const pugi::xml_node& parent, auto& self) -> void {
      for (auto row : parent.children()) {
        if (row.type() != pugi::node_element) continue;
        auto name = local(row.name());
        if (name == "table-row-group" || name == "table-rows" || name == "table-header-rows") {
          self(row, self);
          continue;
        }
        if (name != "table-row") continue;
        uint32_t repeat = std::max(1u, attr(row, "number-rows-repeated").as_uint(1));
        uint32_t c = 0;
        std::vector<std::pair<uint32_t, Cell>> cells;
        for (auto cell : row.children()) {
          if (cell.type() != pugi::node_element) continue;
          auto cn = local(cell.name());
          if (cn != "table-cell" && cn != "covered-table-cell") continue;
          uint32_t span = std::max(1u, attr(cell, "number-columns-repeated").as_uint(1));
          std::string type = attr(cell, "value-type").value();
          Cell v;
          if (type == "float" || type == "percentage" || type == "currency") {
            v.type = Cell::Type::Float;
            v.d = attr(cell, "value").as_double();
          } else if (type == "boolean") {
            v.type = Cell::Type::Bool;
            v.i = std::string_view(attr(cell, "boolean-value").value()) == "true";
          } else if (type == "date") {
            v.type = Cell::Type::Text;
            v.s = attr(cell, "date-value").value();
          } else if (type == "time") {
            v.type = Cell::Type::Text;
            v.s = attr(cell, "time-value").value();
          } else if (!type.empty()) {
            std::string s;
            bool first = true;
            each_element(cell, "p", [&](const pugi::xml_node& p) {
              if (!first) s += '\n';
              first = false;
              gather_text(p, s);
            });
            v.type = s.empty() ? Cell::Type::Empty : Cell::Type::Text;
            v.s = std::move(s);
          }
          if (v.type != Cell::Type::Empty)
            for (uint32_t k = 0; k < span && c + k < MAX_COLS; ++k) cells.emplace_back(c + k, v);
          c = span > MAX_COLS ? MAX_COLS : std::min(MAX_COLS, c + span);
        }
        // Repeated rows past the kept window only extend the used area.
        if (cells.empty()) {
          r = std::min<uint64_t>(MAX_ROWS, uint64_t(r) + repeat);
          continue;
        }
        uint32_t kept = std::min(repeat, SHEET_TEXT_ROWS + 1);
        for (uint32_t k = 0; k < kept; ++k)
          for (auto& [col, v] : cells) grid.put(r + k, col, v);
        if (repeat > kept)
          for (auto& [col, v] : cells)
            grid.put(uint32_t(std::min<uint64_t>(MAX_ROWS, uint64_t(r) + repeat - 1)), col, v);
        r = std::min<uint64_t>(MAX_ROWS, uint64_t(r) + repeat);
      }
    };
    rows(table, rows);
    sheet.text = grid.text();
    out.push_back(std::move(sheet));
  });
  return out;
}

}  // namespace orvu::documents
