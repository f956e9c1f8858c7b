/*
 * Collects a sheet's cells into a bounded grid, turns that grid into tab-separated text, and reads
 * BIFF workbooks through freexl into such grids. SheetGrid records the full used area of every
 * non-empty cell, but it keeps only the rows of a SHEET_TEXT_ROWS window that starts at the
 * topmost row. Kept cells are charged against a WorkbookBudget shared by all grids of one
 * workbook. text() later writes the kept rows, spends that same budget's text allowance, and
 * appends notes where rows, columns or text were cut. read_workbook picks a reader by extension or
 * tries each reader in turn.
 */
#include "documents/sheets.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <freexl.h>

#include "core/error.hpp"
#include "documents/files.hpp"
#include "documents/internal/sheet_readers.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

// Empty cells and cells past MAX_ROWS or MAX_COLS change nothing; every other cell widens the
// extent even when the budget refuses to keep it.
void SheetGrid::put(uint32_t row, uint32_t col, const Cell& cell) {
  if (cell.type == Cell::Type::Empty || row >= MAX_ROWS || col >= MAX_COLS) return;
  if (!any_) {
    first_row_ = last_row_ = row;
    first_col_ = last_col_ = col;
    any_ = true;
  }
  first_row_ = std::min(first_row_, row);
  last_row_ = std::max(last_row_, row);
  first_col_ = std::min(first_col_, col);
  last_col_ = std::max(last_col_, col);
  // The window starts at the topmost row seen so far; replacing a cell first refunds the old one,
  // so repeated puts at one position cost only once.
  if (row < first_row_ + SHEET_TEXT_ROWS) {
    auto& kept = rows_[row];
    auto at = kept.find(col);
    if (at != kept.end()) {
      budget_.cells_left += 1;
      budget_.cell_bytes_left += at->second.s.size();
      kept.erase(at);
    }
    if (budget_.cells_left > 0 && cell.s.size() <= budget_.cell_bytes_left) {
      --budget_.cells_left;
      budget_.cell_bytes_left -= cell.s.size();
      kept.emplace(col, cell);
    } else {
      // A refused cell marks the grid as cut, although the extent already counts it.
      cut_ = true;
    }
    // operator[] above may have made an empty row, which is removed so that rows_ only holds rows
    // with cells.
    if (kept.empty()) rows_.erase(row);
  }
  // A new topmost row can push earlier rows out of the window: after a cell at row 600 and then
  // one at row 50, the window is rows 50 to 549, so row 600 is dropped and its cells refunded.
  while (!rows_.empty() && rows_.rbegin()->first >= first_row_ + SHEET_TEXT_ROWS) {
    for (const auto& [c, kept] : rows_.rbegin()->second) {
      budget_.cells_left += 1;
      budget_.cell_bytes_left += kept.s.size();
    }
    rows_.erase(std::prev(rows_.end()));
  }
}

// Appends without clearing out, and an index used by several cells is appended once per cell.
void SheetGrid::shared_needed(std::vector<uint32_t>& out) const {
  for (const auto& [r, cells] : rows_)
    for (const auto& [c, cell] : cells)
      if (cell.type == Cell::Type::Shared) out.push_back(static_cast<uint32_t>(cell.i));
}

std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // digits = d0 d1 d2 ..., value = d0.d1d2... x 10^exp
  std::string out;
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out = digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return neg ? "-" + out : out;
}

namespace {

// The returned view points into buf, the cell or the shared map, so it stays valid only until buf
// is written again or those change.
std::string_view cell_text(const Cell& c, const SharedStrings* shared, std::string& buf) {
  switch (c.type) {
    case Cell::Type::Empty:
      return "";
    case Cell::Type::Int:
      return buf = std::to_string(c.i);
    case Cell::Type::Float:
      return buf = plain_number(c.d);
    case Cell::Type::Text:
    case Cell::Type::Error:
      return c.s;
    case Cell::Type::Bool:
      return c.i ? "true" : "false";
    case Cell::Type::Shared: {
      // A shared string that is not among those kept reads as empty text.
      if (!shared) return "";
      auto s = shared->find(static_cast<uint32_t>(c.i));
      return s == shared->end() ? std::string_view() : std::string_view(s->second);
    }
  }
  return "";
}

}  // namespace

std::string SheetGrid::text(const SharedStrings* shared) const {
  // If no cell was ever put, the text is empty, or only the cut note when cut() was called.
  if (!any_) return cut_ ? std::string(SHEET_CUT) : "";
  std::string out, buf;
  bool cols_cut = false, text_cut = false, strings_cut = false;
  uint32_t rows = last_row_ - first_row_ + 1;
  uint32_t shown = std::min(rows, SHEET_TEXT_ROWS);
  uint32_t col_end = first_col_ + std::min(last_col_ - first_col_ + 1, MAX_TEXT_COLS);
  // Every row of the window gets a line, empty ones included, so line k is always row first_row_ +
  // k; once the text budget is spent, no further row is started.
  for (uint32_t r = 0; r < shown && !text_cut; ++r) {
    if (r) out += '\n';
    auto row = rows_.find(first_row_ + r);
    if (row == rows_.end()) continue;
    // Tabs only up to the row's last value: empty cells after it are never written.
    uint32_t c = first_col_;
    for (const auto& [col, cell] : row->second) {
      if (col >= col_end) {
        cols_cut = true;
        break;
      }
      std::string_view t = cell_text(cell, shared, buf);
      // A shared string that was not kept: the workbook held more text than is read.
      if (cell.type == Cell::Type::Shared && (!shared || !shared->count(uint32_t(cell.i))))
        strings_cut = true;
      // Tabs are counted from the previous cell, starting at first_col_: with first_col_ 2 and
      // values at columns 2 and 5, the line is a, three tabs, then b. Tabs and text are charged
      // together against text_left, which later sheets of the workbook share; text() is const yet
      // spends it, because budget_ refers to the workbook's budget.
      size_t need = (col - c) + t.size();
      if (need > budget_.text_left) {
        text_cut = true;
        break;
      }
      out.append(col - c, '\t');
      out += t;
      budget_.text_left -= need;
      c = col;
    }
  }
  // The notes count what was not shown: an extent of 1,200 rows reports 700 rows, and columns 0 to
  // 1,099 report 76 columns.
  if (rows > SHEET_TEXT_ROWS) out += "\n" + fmt::format(SHEET_TRUNCATED, rows - SHEET_TEXT_ROWS);
  if (cols_cut)
    out += "\n" + fmt::format(SHEET_COLUMNS_TRUNCATED, last_col_ - first_col_ + 1 - MAX_TEXT_COLS);
  if (cut_ || text_cut || strings_cut) out += "\n" + std::string(SHEET_CUT);
  return out;
}

namespace {

// ---- BIFF ----

std::vector<Sheet> read_xls(const fs::path& path) {
  // freexl opens the path itself: a FIFO must not hold it.
  try {
    require_regular_file(path);
  } catch (const AppError& e) {
    throw SheetError(e.detail());
  }
  const void* handle = nullptr;
  int rc = freexl_open(path.c_str(), &handle);
  // Any handle freexl still set on a failed open is closed here, because the Closer below is not
  // yet in place.
  if (rc != FREEXL_OK) {
    if (handle) freexl_close(handle);
    throw SheetError(rc == FREEXL_BIFF_OBFUSCATED
                         ? "the workbook is password protected"
                         : fmt::format("not a readable XLS file (freexl error {})", rc));
  }
  // From here on, every throw closes the handle through this destructor.
  struct Closer {
    const void* h;
    ~Closer() { freexl_close(h); }
  } closer{handle};
  unsigned int obfuscated = 0, count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &obfuscated) == FREEXL_OK &&
      obfuscated == FREEXL_BIFF_OBFUSCATED)
    throw SheetError("the workbook is password protected");
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
    throw SheetError("the sheet list could not be read");
  std::vector<Sheet> out;
  // One budget covers all sheets, so the caps hold for the workbook as a whole.
  WorkbookBudget budget;
  for (unsigned short i = 0; i < count; ++i) {
    const char* name = nullptr;
    Sheet sheet;
    if (freexl_get_worksheet_name(handle, i, &name) == FREEXL_OK && name) sheet.name = name;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(handle, i) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK)
      throw SheetError("the sheet's cells could not be read", sheet.name);
    SheetGrid grid(budget);
    for (unsigned int r = 0; r < rows; ++r)
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
        // Cells freexl cannot read are skipped; dates and times arrive as text and are kept as
        // written, and any other kind of value stays Empty so put ignores it.
        if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
        Cell cell;
        switch (v.type) {
          case FREEXL_CELL_INT:
            cell.type = Cell::Type::Int;
            cell.i = v.value.int_value;
            break;
          case FREEXL_CELL_DOUBLE:
            cell.type = Cell::Type::Float;
            cell.d = v.value.double_value;
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            cell.type = Cell::Type::Text;
            cell.s = v.value.text_value ? v.value.text_value : "";
            break;
          default:
            break;
        }
        grid.put(r, c, cell);
      }
    // No shared strings are passed, because BIFF text cells already carry their text.
    sheet.text = grid.text();
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace

std::vector<Sheet> read_workbook(const fs::path& path) {
  std::string ext = path.extension().string();
  // The extension is compared without its dot and as written, so "XLS" is not matched and goes to
  // the tries below.
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "xls" || ext == "xla") return read_xls(path);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return read_xlsx(path);
  if (ext == "ods") return read_ods(path);
  // Each reader is tried in turn. A SheetError that names a sheet means the format was recognised,
  // so it is rethrown as is. Other SheetErrors move on to the next reader, and other exception
  // types pass straight out.
  for (auto reader : {read_xls, read_xlsx, read_ods}) {
    try {
      return reader(path);
    } catch (const SheetError& e) {
      if (!e.sheet.empty()) throw;
    }
  }
  throw SheetError(std::string(CANNOT_DETECT_FORMAT));
}

}  // namespace orvu::documents
