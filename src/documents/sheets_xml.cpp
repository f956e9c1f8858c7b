// Workbooks of Office Open XML (sheets, shared strings, inline strings) and OpenDocument (rows and
// cells with their repeat counts), each part read as a stream of parser events. Shared strings
// are read first for which of them hold text, and only those the kept cells use are kept.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "documents/internal/office_parts.hpp"
#include "documents/internal/sheet_readers.hpp"
#include "documents/texts.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

namespace {

// A workbook lists at most this many sheets and this much of their names.
constexpr size_t MAX_SHEETS = 10000;
constexpr size_t MAX_SHEET_NAME_BYTES = 4u << 20;
// Shared strings kept on the first reading, before the sheets say which are used, and in all;
// each string also costs its entry in the table.
constexpr size_t SHARED_FIRST_KEEP = 16u << 20;
constexpr size_t SHARED_KEEP = 32u << 20;
// A 10-byte string thus takes 74 bytes of its pass's allowance.
constexpr size_t SHARED_ENTRY_COST = 64;

// The leading digits as a number, as a DOM reader's unsigned reading gives it: fallback when
// the attribute is absent, 0 when it holds no digits, the largest value past the range.
uint32_t as_uint(const XmlAttrs& a, std::string_view name, uint32_t fallback) {
  // An absent attribute gives fallback, " 12x" gives 12, "x" and "" give 0, "+7" gives 7, and
  // 5000000000 gives UINT32_MAX; n is checked after each digit, so it never leaves the uint64_t
  // range.
  if (!a.has(name)) return fallback;
  std::string_view v = a.get(name);
  size_t i = v.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return 0;
  if (v[i] == '+') ++i;
  uint64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + uint64_t(v[i] - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(n);
}

// "BC12" → column 54, row 11 (0-based).
bool cell_ref(std::string_view ref, uint32_t& row, uint32_t& col) {
  // Letters count in base 26 with A as 1, so "BC" is 2 x 26 + 3 = 55, column 54. Only digits may
  // follow the letters. No letters, no digits, row 0, or a value past MAX_COLS or MAX_ROWS all
  // fail, and on failure row and col are left as they were.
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

// The whole string must be a number: "" and "12 " give nothing, while " 12" and "1e3" parse as
// strtod reads them.
std::optional<double> number(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// A leading slash makes the target package-absolute; other targets are taken relative to xl/, so
// "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
std::string part_path(std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// Text past MAX_CELL_TEXT_BYTES is dropped: once out reaches the cap, every later append adds
// nothing, and the capped text is passed to cut_utf8 at that length.
void append_capped(std::string& out, std::string_view t) {
  if (out.size() >= MAX_CELL_TEXT_BYTES) return;
  out.append(t.substr(0, MAX_CELL_TEXT_BYTES - out.size()));
  if (out.size() == MAX_CELL_TEXT_BYTES) cut_utf8(out, MAX_CELL_TEXT_BYTES);
}

// All text below an element, phonetic runs left out.
class Gather {
 public:
  // skip_ counts open elements inside an rPh, so an element nested in one keeps the skip until
  // that rPh closes; start and end must be called for every element under the gathered one.
  void start(std::string_view n) {
    if (skip_ || n == "rPh") ++skip_;
  }
  void end() {
    if (skip_) --skip_;
  }
  void text(std::string& out, std::string_view t) const {
    if (!skip_) append_capped(out, t);
  }

 private:
  uint32_t skip_ = 0;
};

// Zip, UTF-8 and XML failures become SheetErrors prefixed with the part name; BudgetSpent is not
// caught and reaches the caller.
void parse(const ZipPackage& pkg, const std::string& part, XmlHandler& h, DocumentBudget& budget) {
  PartRead r;
  try {
    r = parse_part(pkg, part, h, budget);
  } catch (const ZipError& e) {
    throw SheetError(fmt::format("{}: {}", part, e.text));
  }
  if (!r.utf8) throw SheetError(fmt::format("{}: stream did not contain valid UTF-8", part));
  if (!r.xml_error.empty()) throw SheetError(fmt::format("{}: {}", part, r.xml_error));
}

struct SheetEntry {
  std::string name, id;
};

class SheetNames {
 public:
  // Name bytes are added before the check, so the name that crosses MAX_SHEET_NAME_BYTES throws,
  // as does the entry that would be number MAX_SHEETS + 1.
  void add(std::string_view name, std::string id) {
    bytes_ += name.size();
    if (list.size() >= MAX_SHEETS || bytes_ > MAX_SHEET_NAME_BYTES)
      throw SheetError(fmt::format(SHEET_LIST_TOO_LARGE, MAX_SHEETS));
    list.push_back({std::string(name), std::move(id)});
  }
  std::vector<SheetEntry> list;

 private:
  size_t bytes_ = 0;
};

// xl/workbook.xml: workbook/sheets/sheet with its name and relationship id.
class WorkbookList : public XmlHandler {
 public:
  // Depth counts open elements, and each depth-2 element resets in_sheets_, so only sheet elements
  // directly inside workbook/sheets are listed.
  void start(std::string_view n, const XmlAttrs& a) override {
    ++d_;
    if (d_ == 1) in_wb_ = n == "workbook";
    if (d_ == 2) in_sheets_ = in_wb_ && n == "sheets";
    if (d_ == 3 && in_sheets_ && n == "sheet") names.add(a.get("name"), std::string(a.get("id")));
  }
  void end(std::string_view) override { --d_; }
  SheetNames names;

 private:
  uint32_t d_ = 0;
  bool in_wb_ = false, in_sheets_ = false;
};

// xl/_rels/workbook.xml.rels: the targets of the ids the sheets name.
class WorkbookRels : public XmlHandler {
 public:
  explicit WorkbookRels(const std::set<std::string>& wanted) : wanted_(wanted) {}
  void start(std::string_view n, const XmlAttrs& a) override {
    ++d_;
    if (d_ == 1) in_ = n == "Relationships";
    // Only relationships whose Id a sheet named are kept; a later Relationship with the same Id
    // replaces the earlier target.
    if (d_ == 2 && in_ && n == "Relationship") {
      std::string id(a.get("Id"));
      if (wanted_.count(id)) targets[id] = part_path(a.get("Target"));
    }
  }
  void end(std::string_view) override { --d_; }
  std::map<std::string, std::string> targets;

 private:
  const std::set<std::string>& wanted_;
  uint32_t d_ = 0;
  bool in_ = false;
};

// xl/sharedStrings.xml: which strings hold text, and the text of those kept.
class SharedStringsPass : public XmlHandler {
 public:
  // wanted: the numbers to keep; none keeps from the start while SHARED_FIRST_KEEP lasts.
  explicit SharedStringsPass(const std::set<uint32_t>* wanted, SharedStrings& kept)
      : wanted_(wanted), kept_(kept) {}
  void start(std::string_view n, const XmlAttrs&) override {
    ++d_;
    if (d_ == 1) in_sst_ = n == "sst";
    // Each si starts with empty text and a fresh Gather.
    if (d_ == 2 && in_sst_ && n == "si") {
      in_si_ = true;
      current_.clear();
      gather_ = Gather();
    } else if (in_si_) {
      gather_.start(n);
    }
  }
  void end(std::string_view) override {
    // The si closes while d_ is still 2, before the decrement below.
    if (d_ == 2 && in_si_) {
      in_si_ = false;
      finish();
    } else if (in_si_) {
      gather_.end();
    }
    --d_;
  }
  void text(std::string_view t, bool) override {
    if (in_si_) gather_.text(current_, t);
  }
  std::vector<bool> nonempty;
  bool all_kept = true;

 private:
  // Every si gets an index and a nonempty entry in document order, empty ones too, so index n is
  // the n-th si as a cell's v counts them. Strings already kept are not stored again. With a
  // wanted set, only its numbers are stored, up to SHARED_KEEP; without one, strings are stored up
  // to SHARED_FIRST_KEEP. A string that does not fit clears all_kept, but later smaller strings
  // can still be kept.
  void finish() {
    uint32_t index = next_++;
    nonempty.push_back(!current_.empty());
    if (current_.empty() || kept_.count(index)) return;
    if (wanted_ && !wanted_->count(index)) return;
    size_t limit = wanted_ ? SHARED_KEEP : SHARED_FIRST_KEEP;
    size_t cost = current_.size() + SHARED_ENTRY_COST;
    if (kept_bytes_ + cost > limit) {
      all_kept = false;
      return;
    }
    kept_bytes_ += cost;
    kept_.emplace(index, std::move(current_));
    // The moved-from string is cleared before it is reused for the next si.
    current_.clear();
  }
  const std::set<uint32_t>* wanted_;
  SharedStrings& kept_;
  uint32_t d_ = 0, next_ = 0;
  bool in_sst_ = false, in_si_ = false;
  std::string current_;
  Gather gather_;
  size_t kept_bytes_ = 0;
};

// A worksheet part: worksheet/sheetData/row/c with its v or inline string.
class SheetCells : public XmlHandler {
 public:
  SheetCells(SheetGrid& grid, const std::vector<bool>& nonempty)
      : grid_(grid), nonempty_(nonempty) {}
  void start(std::string_view n, const XmlAttrs& a) override {
    ++d_;
    if (d_ == 1) in_ws_ = n == "worksheet";
    if (d_ == 2) in_data_ = in_ws_ && n == "sheetData";
    if (d_ == 3) in_row_ = in_data_ && n == "row";
    if (d_ == 4) in_c_ = in_row_ && n == "c";
    if (d_ == 3 && in_row_) {
      // r is 1-based; when r is absent or 0, the row comes right after the previous one, so
      // unnumbered rows from the start become 0, 1, 2.
      uint32_t r = as_uint(a, "r", 0);
      row_ = r ? r - 1 : next_row_;
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (d_ == 4 && in_c_) {
      // Without a readable r, the cell takes the next column of its row, because cell_ref leaves
      // cr_ and cc_ at these defaults when it fails.
      cr_ = row_;
      cc_ = next_col_;
      if (a.has("r")) cell_ref(a.get("r"), cr_, cc_);
      next_col_ = cc_ + 1;
      type_ = a.get("t");
      v_.clear();
      inline_.clear();
      got_v_ = got_is_ = in_v_ = in_is_ = false;
    } else if (d_ == 5 && in_c_ && n == "v" && !got_v_) {
      in_v_ = got_v_ = true;
    } else if (d_ == 5 && in_c_ && n == "is" && !got_is_) {
      in_is_ = got_is_ = true;
      gather_ = Gather();
    } else if (d_ > 5 && in_is_) {
      gather_.start(n);
    }
  }
  void end(std::string_view) override {
    // Gather's end runs before in_is_ is reset at depth 5, and the cell is stored when c closes at
    // depth 4.
    if (d_ > 5 && in_is_) gather_.end();
    if (d_ == 5) in_v_ = in_is_ = false;
    if (d_ == 4 && in_c_) {
      put();
      in_c_ = false;
    }
    --d_;
  }
  void text(std::string_view t, bool) override {
    // Only text directly inside v is kept; text of elements nested in v is ignored.
    if (in_v_ && d_ == 5) append_capped(v_, t);
    if (in_is_) gather_.text(inline_, t);
  }

 private:
  void put() {
    Cell cell;
    // A shared index must parse and point to a string that holds text; an index past the table or
    // to an empty string gives an Empty cell, which put ignores.
    if (type_ == "s") {
      char* end = nullptr;
      unsigned long idx = std::strtoul(v_.c_str(), &end, 10);
      if (end != v_.c_str() && idx < nonempty_.size() && nonempty_[idx]) {
        cell.type = Cell::Type::Shared;
        cell.i = static_cast<int64_t>(idx);
      }
    } else if (type_ == "inlineStr") {
      cell.type = Cell::Type::Text;
      cell.s = std::move(inline_);
    } else if (type_ == "str" || type_ == "d") {
      cell.type = Cell::Type::Text;
      cell.s = std::move(v_);
    } else if (type_ == "b") {
      cell.type = Cell::Type::Bool;
      cell.i = v_ == "1" || v_ == "true";
    } else if (type_ == "e") {
      cell.type = Cell::Type::Error;
      cell.s = std::move(v_);
    } else if (auto d = number(v_)) {
      cell.type = Cell::Type::Float;
      cell.d = *d;
    }
    // Empty text cells count as empty, so they do not widen the extent.
    if (cell.type == Cell::Type::Text && cell.s.empty()) cell.type = Cell::Type::Empty;
    grid_.put(cr_, cc_, cell);
  }
  SheetGrid& grid_;
  const std::vector<bool>& nonempty_;
  uint32_t d_ = 0;
  bool in_ws_ = false, in_data_ = false, in_row_ = false, in_c_ = false;
  bool in_v_ = false, in_is_ = false, got_v_ = false, got_is_ = false;
  uint32_t row_ = 0, next_row_ = 0, next_col_ = 0, cr_ = 0, cc_ = 0;
  std::string type_, v_, inline_;
  Gather gather_;
};

std::unique_ptr<ZipPackage> open_workbook(const fs::path& path) {
  try {
    return std::make_unique<ZipPackage>(path);
  } catch (const ZipError& e) {
    // The error carries no sheet name, so read_workbook goes on to the next reader.
    throw SheetError(e.text);
  }
}

}  // namespace

// Steps run in this order: the sheet list, the relationships for its ids, and a first
// shared-string pass that records which strings hold text and keeps them from the start. Then each
// sheet is read in workbook order, followed by an optional second pass for strings the kept cells
// still need. One DocumentBudget covers every part read, and one WorkbookBudget covers all grids.
std::vector<Sheet> read_xlsx(const fs::path& path) {
  auto pkg = open_workbook(path);
  DocumentBudget budget;
  WorkbookList wb;
  SharedStrings shared;
  try {
    parse(*pkg, "xl/workbook.xml", wb, budget);
    std::set<std::string> ids;
    for (const auto& s : wb.names.list) ids.insert(s.id);
    WorkbookRels rels(ids);
    // Without the rels part no target is found, and the first listed sheet fails with its name.
    if (pkg->contains("xl/_rels/workbook.xml.rels"))
      parse(*pkg, "xl/_rels/workbook.xml.rels", rels, budget);
    SharedStringsPass first(nullptr, shared);
    if (pkg->contains("xl/sharedStrings.xml")) parse(*pkg, "xl/sharedStrings.xml", first, budget);

    WorkbookBudget kept;
    std::vector<std::unique_ptr<SheetGrid>> grids;
    std::vector<Sheet> out;
    bool spent = false;
    for (const auto& entry : wb.names.list) {
      out.push_back({entry.name, ""});
      auto t = rels.targets.find(entry.id);
      // This error names the sheet, so the format counts as recognised.
      if (t == rels.targets.end()) throw SheetError("the sheet's part is not listed", entry.name);
      // Each grid keeps a reference to kept, and all grids stay alive until every sheet's text is
      // made after the second pass.
      grids.push_back(std::make_unique<SheetGrid>(kept));
      SheetGrid& grid = *grids.back();
      if (spent) {
        grid.cut();
        continue;
      }
      SheetCells cells(grid, first.nonempty);
      try {
        parse(*pkg, t->second, cells, budget);
      } catch (SheetError& e) {
        e.sheet = entry.name;
        throw;
      } catch (const BudgetSpent&) {
        // What was read of this sheet stays; the sheets after it are only named.
        grid.cut();
        spent = true;
      }
    }
    // The second pass runs only when the first dropped strings and the document budget is not
    // spent; it asks for the indexes kept cells use that are not held yet.
    if (!first.all_kept && !spent) {
      std::set<uint32_t> wanted;
      std::vector<uint32_t> needed;
      for (const auto& g : grids) g->shared_needed(needed);
      for (uint32_t i : needed)
        if (!shared.count(i)) wanted.insert(i);
      SharedStringsPass second(&wanted, shared);
      try {
        if (!wanted.empty()) parse(*pkg, "xl/sharedStrings.xml", second, budget);
      } catch (const BudgetSpent&) {
        // The strings not kept show as cut in their sheets.
      }
    }
    // Texts are made only now, once shared holds every string that could be kept.
    for (size_t i = 0; i < out.size(); ++i) out[i].text = grids[i]->text(&shared);
    return out;
  } catch (const BudgetSpent&) {
    throw SheetError(fmt::format(DOCUMENT_TOO_LARGE, MAX_DOCUMENT_XML_BYTES >> 20));
  }
}

// ---- OpenDocument ----

namespace {

// content.xml: document-content/body/spreadsheet/table, rows (also inside row groups) and their
// cells with the repeat counts. Tables inside cells are not sheets and are passed over.
class OdsTables : public XmlHandler {
 public:
  enum Kind : char {
    Content,
    Body,
    Spreadsheet,
    Table,
    Group,
    Row,
    CellK,
    Para,
    InPara,
    Skip,
    Other
  };

  std::vector<Sheet> sheets;

  void start(std::string_view n, const XmlAttrs& a) override {
    // Every element pushes one kind, with Other for those not followed, so end always pops its
    // own; children of Other stay Other, which is how tables inside cells are passed over.
    Kind parent = stack_.empty() ? Other : stack_.back();
    Kind k = Other;
    if (stack_.empty() && n == "document-content") {
      k = Content;
    } else if (parent == Content && n == "body") {
      k = Body;
    } else if (parent == Body && n == "spreadsheet") {
      k = Spreadsheet;
    } else if (parent == Spreadsheet && n == "table") {
      k = Table;
      begin_table(a);
    } else if ((parent == Table || parent == Group) &&
               (n == "table-row-group" || n == "table-rows" || n == "table-header-rows")) {
      k = Group;
    } else if ((parent == Table || parent == Group) && n == "table-row") {
      k = Row;
      // An absent repeat count, or one of 0, counts as 1.
      repeat_ = std::max(1u, as_uint(a, "number-rows-repeated", 1));
      col_ = 0;
      cells_.clear();
    } else if (parent == Row && (n == "table-cell" || n == "covered-table-cell")) {
      k = CellK;
      begin_cell(a);
    } else if (parent == CellK && n == "p") {
      k = Para;
      if (!first_p_) text_ += '\n';
      first_p_ = false;
      gather_ = Gather();
    } else if (parent == Para || parent == InPara) {
      k = InPara;
      gather_.start(n);
    }
    stack_.push_back(k);
  }

  void end(std::string_view) override {
    Kind k = stack_.back();
    stack_.pop_back();
    if (k == InPara) gather_.end();
    // A cell closes before its row and a row before its table, so each hands its state to the
    // parent that consumes it next.
    if (k == CellK) end_cell();
    if (k == Row) end_row();
    if (k == Table) end_table();
  }

  void text(std::string_view t, bool) override {
    // Text is gathered only for cells whose value-type is some other non-empty kind, such as
    // string; numbers, booleans, dates and times come from attributes, and their displayed text is
    // ignored.
    if (!stack_.empty() && (stack_.back() == Para || stack_.back() == InPara) && text_cell_)
      gather_.text(text_, t);
  }

  // The sheet being read when the document's budget ran out keeps what was read.
  void spent() {
    // Only the table being read gets its text here; tables after it never appear in sheets.
    if (grid_) {
      grid_->cut();
      end_table();
    }
  }

 private:
  void begin_table(const XmlAttrs& a) {
    // Sheet limits are checked through SheetNames, and no id is used for OpenDocument.
    names_.add(a.get("name"), "");
    sheets.push_back({std::string(a.get("name")), ""});
    // Every table's grid shares this reader's one WorkbookBudget.
    grid_ = std::make_unique<SheetGrid>(budget_);
    row_ = 0;
  }
  void end_table() {
    if (!grid_) return;
    sheets.back().text = grid_->text();
    grid_.reset();
  }
  void begin_cell(const XmlAttrs& a) {
    span_ = std::max(1u, as_uint(a, "number-columns-repeated", 1));
    std::string type(a.get("value-type"));
    value_ = Cell();
    text_.clear();
    first_p_ = true;
    text_cell_ = false;
    if (type == "float" || type == "percentage" || type == "currency") {
      value_.type = Cell::Type::Float;
      // An absent value attribute parses as 0.
      value_.d = std::strtod(std::string(a.get("value")).c_str(), nullptr);
    } else if (type == "boolean") {
      value_.type = Cell::Type::Bool;
      value_.i = a.get("boolean-value") == "true";
    } else if (type == "date") {
      value_.type = Cell::Type::Text;
      value_.s = a.get("date-value");
    } else if (type == "time") {
      value_.type = Cell::Type::Text;
      value_.s = a.get("time-value");
    } else if (!type.empty()) {
      text_cell_ = true;
    }
  }
  void end_cell() {
    if (text_cell_) {
      value_.type = text_.empty() ? Cell::Type::Empty : Cell::Type::Text;
      value_.s = std::move(text_);
      text_.clear();
    }
    // A repeated cell is copied to at most MAX_TEXT_COLS columns plus its last one: spanning 5000
    // columns from column 0 writes columns 0 to 1023 and 4999, so the extent reaches 4999 and the
    // note reports 3976 columns cut.
    if (value_.type != Cell::Type::Empty) {
      // Copies past what a row can show only mark how far the row reaches.
      uint32_t shown = std::min(span_, MAX_TEXT_COLS);
      for (uint32_t k = 0; k < shown && col_ + k < MAX_COLS; ++k)
        cells_.emplace_back(col_ + k, value_);
      uint64_t last = uint64_t(col_) + span_ - 1;
      if (span_ > shown && last < MAX_COLS) cells_.emplace_back(uint32_t(last), value_);
    }
    // The next cell starts after the span, never past MAX_COLS.
    col_ = span_ > MAX_COLS ? MAX_COLS : std::min(MAX_COLS, col_ + span_);
  }
  void end_row() {
    if (!grid_) return;
    // Repeated rows past the kept window only extend the used area.
    if (!cells_.empty()) {
      // One row past the window is written so the extent passes it, and a further copy at the last
      // repeated row sets the full extent. Repeating a row 10,000 times from row 0 writes rows 0
      // to 500 and row 9999, and the note reports 9,500 rows not shown.
      uint32_t kept = std::min(repeat_, SHEET_TEXT_ROWS + 1);
      for (uint32_t k = 0; k < kept; ++k)
        for (auto& [col, v] : cells_) grid_->put(row_ + k, col, v);
      if (repeat_ > kept)
        for (auto& [col, v] : cells_)
          grid_->put(uint32_t(std::min<uint64_t>(MAX_ROWS, uint64_t(row_) + repeat_ - 1)), col, v);
    }
    // Empty rows only move row_, so the rows after them keep their numbers.
    row_ = std::min<uint64_t>(MAX_ROWS, uint64_t(row_) + repeat_);
  }

  std::vector<Kind> stack_;
  WorkbookBudget budget_;
  SheetNames names_;
  std::unique_ptr<SheetGrid> grid_;
  uint32_t row_ = 0, col_ = 0, repeat_ = 1, span_ = 1;
  std::vector<std::pair<uint32_t, Cell>> cells_;
  Cell value_;
  std::string text_;
  bool first_p_ = true, text_cell_ = false;
  Gather gather_;
};

}  // namespace

// Unlike read_xlsx, a spent budget is not an error here: the sheets read so far are returned, with
// the one being read marked cut.
std::vector<Sheet> read_ods(const fs::path& path) {
  auto pkg = open_workbook(path);
  DocumentBudget budget;
  OdsTables tables;
  PartRead r;
  try {
    r = parse_part(*pkg, "content.xml", tables, budget);
  } catch (const ZipError& e) {
    // Zip errors carry no sheet name, so read_workbook may try another reader.
    throw SheetError(e.text);
  } catch (const BudgetSpent&) {
    tables.spent();
    return std::move(tables.sheets);
  }
  if (!r.utf8) throw SheetError("content.xml: stream did not contain valid UTF-8");
  if (!r.xml_error.empty()) throw SheetError(fmt::format("content.xml: {}", r.xml_error));
  return std::move(tables.sheets);
}

}  // namespace orvu::documents
