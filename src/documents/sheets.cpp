#include "documents/sheets.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <freexl.h>

#include "documents/internal/sheet_readers.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace fs = std::filesystem;

void SheetGrid::put(uint32_t row, uint32_t col, Cell cell) {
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
  if (row < first_row_ + SHEET_TEXT_ROWS) rows_[row][col] = std::move(cell);
  while (!rows_.empty() && rows_.rbegin()->first >= first_row_ + SHEET_TEXT_ROWS)
    rows_.erase(std::prev(rows_.end()));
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

std::string cell_text(const Cell& c) {
  switch (c.type) {
    case Cell::Type::Empty:
      return "";
    case Cell::Type::Int:
      return std::to_string(c.i);
    case Cell::Type::Float:
      return plain_number(c.d);
    case Cell::Type::Text:
    case Cell::Type::Error:
      return c.s;
    case Cell::Type::Bool:
      return c.i ? "true" : "false";
  }
  return "";
}

}  // namespace

std::string SheetGrid::text() const {
  if (!any_) return "";
  std::string out;
  uint32_t rows = last_row_ - first_row_ + 1;
  uint32_t shown = std::min(rows, SHEET_TEXT_ROWS);
  for (uint32_t r = 0; r < shown; ++r) {
    if (r) out += '\n';
    auto row = rows_.find(first_row_ + r);
    for (uint32_t c = first_col_; c <= last_col_; ++c) {
      if (c != first_col_) out += '\t';
      if (row == rows_.end()) continue;
      auto cell = row->second.find(c);
      if (cell != row->second.end()) out += cell_text(cell->second);
    }
  }
  if (rows > SHEET_TEXT_ROWS) out += "\n" + fmt::format(SHEET_TRUNCATED, rows - SHEET_TEXT_ROWS);
  return out;
}

namespace {

// ---- BIFF ----

std::vector<Sheet> read_xls(const fs::path& path) {
  const void* handle = nullptr;
  int rc = freexl_open(path.c_str(), &handle);
  if (rc != FREEXL_OK) {
    if (handle) freexl_close(handle);
    throw SheetError(rc == FREEXL_BIFF_OBFUSCATED
                         ? "the workbook is password protected"
                         : fmt::format("not a readable XLS file (freexl error {})", rc));
  }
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
  for (unsigned short i = 0; i < count; ++i) {
    const char* name = nullptr;
    Sheet sheet;
    if (freexl_get_worksheet_name(handle, i, &name) == FREEXL_OK && name) sheet.name = name;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(handle, i) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK)
      throw SheetError("the sheet's cells could not be read", sheet.name);
    SheetGrid grid;
    for (unsigned int r = 0; r < rows; ++r)
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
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
        grid.put(r, c, std::move(cell));
      }
    sheet.text = grid.text();
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace

std::vector<Sheet> read_workbook(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "xls" || ext == "xla") return read_xls(path);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return read_xlsx(path);
  if (ext == "ods") return read_ods(path);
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
