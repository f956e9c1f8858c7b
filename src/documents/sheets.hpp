// Workbooks read sheet by sheet: BIFF (.xls) through freexl, Office Open XML (.xlsx, .xlsm, .xlam)
// and OpenDocument (.ods) by our readers on ZIP and an event parser. A sheet keeps only the first
// 500 rows of its used area, the first MAX_TEXT_COLS columns, and a workbook at most
// MAX_WORKBOOK_CELLS cells and its text budget, so a few MB of workbook answer in bounded memory
// whatever area its cells declare; a note in the sheet's text says where it was cut.
//
// Thread safety: stateless; each call opens its own readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvu::documents {

struct Cell {
  // Shared: text of the workbook's shared strings, number i, looked up when the text is made.
  enum class Type { Empty, Int, Float, Text, Bool, Error, Shared } type = Type::Empty;
  int64_t i = 0;
  double d = 0;
  std::string s;  // text, or an error's code
};

inline constexpr uint32_t SHEET_TEXT_ROWS = 500;
inline constexpr uint32_t MAX_TEXT_COLS = 1024;
inline constexpr size_t MAX_WORKBOOK_CELLS = 1u << 20;
// One cell keeps at most this much text (Excel's own limit is 32,767 characters).
inline constexpr size_t MAX_CELL_TEXT_BYTES = 128u << 10;

// What one workbook may still keep: cells while reading, text bytes of its sheets.
struct WorkbookBudget {
  size_t cells_left = MAX_WORKBOOK_CELLS;
  size_t cell_bytes_left = 64u << 20;  // text held by kept cells
  size_t text_left = 32u << 20;        // text written into the sheets' units
};

using SharedStrings = std::unordered_map<uint32_t, std::string>;

// The used area of one sheet: its first SHEET_TEXT_ROWS rows, and its full extent.
class SheetGrid {
 public:
  explicit SheetGrid(WorkbookBudget& budget) : budget_(budget) {}
  void put(uint32_t row, uint32_t col, const Cell& cell);
  // Marks the sheet as not read to its end.
  void cut() { cut_ = true; }
  // Rows as lines, cells joined by tabs up to each row's last value, with the truncation lines.
  std::string text(const SharedStrings* shared = nullptr) const;
  // The shared-string numbers of the kept cells.
  void shared_needed(std::vector<uint32_t>& out) const;

 private:
  WorkbookBudget& budget_;
  std::map<uint32_t, std::map<uint32_t, Cell>> rows_;
  bool any_ = false, cut_ = false;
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
