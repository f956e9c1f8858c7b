// Workbooks read sheet by sheet: BIFF (.xls) through freexl, Office Open XML (.xlsx, .xlsm, .xlam)
// and OpenDocument (.ods) by our readers on ZIP and pugixml. A sheet keeps only the first 500
// rows of its used area in memory, so a sheet of a million rows costs little.
//
// Thread safety: stateless; each call opens its own readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvu::documents {

struct Cell {
  enum class Type { Empty, Int, Float, Text, Bool, Error } type = Type::Empty;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text, or an error's code
};

inline constexpr uint32_t SHEET_TEXT_ROWS = 500;

// The used area of one sheet: its first SHEET_TEXT_ROWS rows, and its full extent.
class SheetGrid {
 public:
  void put(uint32_t row, uint32_t col, Cell cell);
  // Rows as lines, cells joined by tabs, with the truncation line past SHEET_TEXT_ROWS rows.
  std::string text() const;

 private:
  std::map<uint32_t, std::map<uint32_t, Cell>> rows_;
  bool any_ = false;
  uint32_t first_row_ = 0, last_row_ = 0, first_col_ = 0, last_col_ = 0;
};

struct Sheet {
  std::string name;
  std::string text;
};

// Sheets in workbook order; the format chosen by the extension as written in the path (xls and
// xla BIFF, xlsx, xlsm and xlam Office Open XML, ods OpenDocument), any other extension tried in
// that order. Throws SheetError with the reader's message.
struct SheetError {
  explicit SheetError(std::string t, std::string s = {})
      : text(std::move(t)), sheet(std::move(s)) {}
  std::string text;
  std::string sheet;  // set when one sheet's cells could not be read
};
std::vector<Sheet> read_workbook(const std::filesystem::path& path);

// The shortest decimal text that reads back to the same number, never in exponent form.
std::string plain_number(double v);

}  // namespace orvu::documents
