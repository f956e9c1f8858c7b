// libFuzzer target over the readers of a sync folder's files (record, tombstone, restore, move,
// manifest, space and member files) and the merges that an imported row reaches (row equality,
// the field merge of a case with its item lists). The first byte picks the reader; the rest is
// the file. Run by hand (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/decision.hpp"
#include "syncimport/field_merge.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/item_lists.hpp"

namespace {

using namespace orvu;

// A parsed record's row meets itself and an edited copy of itself, as in a two-sided edit.
void merge_row(const nlohmann::json& row) {
  if (!row.is_object()) return;
  const syncfmt::SyncTable* cases = syncfmt::synced_table_spec("investigations");
  nlohmann::json edited = row;
  edited["title"] = "edited";
  if (row.contains("evidence")) edited["evidence"] = nlohmann::json::array();
  for (bool theirs : {true, false}) {
    syncimport::merge_changed_record(*cases, nlohmann::json::object(), row, edited, theirs);
    syncimport::merge_changed_record(*cases, edited, row, row, theirs);
  }
  std::vector<std::string> columns;
  for (auto it = row.begin(); it != row.end(); ++it) columns.push_back(it.key());
  syncimport::rows_equal(&row, edited, columns, cases->local_columns);
  for (const char* column : {"reasoning_chain", "evidence", "gate_log"})
    (void)syncimport::read_json_list(row, column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 8) {
      case 0:
        merge_row(syncfmt::read_record_file(bytes).row);
        break;
      case 1:
        syncfmt::read_tombstone_file(bytes);
        break;
      case 2:
        syncfmt::read_restore_file(bytes);
        break;
      case 3:
        syncfmt::read_move_file(bytes);
        break;
      case 4:
        syncfmt::read_manifest(bytes);
        break;
      case 5:
        syncfmt::read_member_file(bytes);
        break;
      case 6:
        syncfmt::read_space_file(bytes);
        syncfmt::read_name_file(bytes);
        break;
      case 7:
        if (auto v = syncimport::parse_json_text(bytes)) merge_row(*v);
        break;
    }
  } catch (const AppError&) {
    // Refusing bad input is the expected outcome.
  }
  return 0;
}
