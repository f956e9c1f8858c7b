// The readers of record and description files take bytes from other computers. Any input must
// either parse or fail with AppError; whatever parses must survive a write and a second read
// unchanged, so that a file travels between computers without drifting.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/json_writer.hpp"
#include "syncfmt/record_files.hpp"

using namespace orvu;
using namespace orvu::syncfmt;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Read, class Write, class Same>
void round_trip(std::string_view bytes, Read read, Write write, Same same) {
  try {
    const auto first = read(bytes);
    const std::string written = write(first);
    const auto second = read(written);
    require(same(first, second));
    require(write(second) == written);  // byte-stable
  } catch (const AppError&) {
    // Refused input: fine, as long as it is refused this way.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip(bytes, read_record_file, write_record_file, [](const Record& a, const Record& b) {
    return a.table == b.table && a.id == b.id && a.ts == b.ts && a.machine == b.machine &&
           to_compact_json(a.row) == to_compact_json(b.row);
  });
  round_trip(bytes, read_manifest, write_manifest, [](const Manifest& a, const Manifest& b) {
    return a.format == b.format && a.org_id == b.org_id && a.machine == b.machine &&
           a.counts == b.counts && a.exported_at == b.exported_at;
  });
  round_trip(bytes, read_tombstone_file, write_tombstone_file,
             [](const Tombstone& a, const Tombstone& b) {
               return a.id == b.id && a.deleted_at == b.deleted_at && a.machine == b.machine;
             });
  round_trip(bytes, read_member_file, write_member_file,
             [](const MemberFile& a, const MemberFile& b) {
               return a.user_id == b.user_id && a.github == b.github && a.left_at == b.left_at;
             });
  round_trip(bytes, read_move_file, write_move_file,
             [](const Moved& a, const Moved& b) { return a.to_space == b.to_space; });
  // Every value of a parsed row converts to a column value and back without failing.
  try {
    const Record r = read_record_file(bytes);
    for (const auto& [key, value] : r.row.items()) {
      const ColumnValue v = json_to_sql_value(value);
      (void)to_compact_json(sql_value_to_json(v));
    }
  } catch (const AppError&) {
  }
  return 0;
}
