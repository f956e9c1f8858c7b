/*
 * Compares synced JSON values, finds a row's document file on this computer and filters tables by
 * the include settings. sync_values_equal matches two values by kind_of before comparing them.
 * find_document_file accepts a candidate only when its fully resolved path is a regular file under
 * the resolved application data folder.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/safe_names.hpp"
#include "syncfmt/export_records.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_files.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// Compares whole components, so /a/bc is not inside /a/b; a path equal to base counts as inside.
bool inside(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  for (auto it = p.begin(); b != base.end(); ++it, ++b)
    if (it == p.end() || *it != *b) return false;
  return true;
}

// Kind 2 is any non-negative integer, signed or unsigned, and kind 3 a negative one; every other
// type gets its own code from 10 up, so 5 stored unsigned equals 5 stored signed but never 5.0.
int kind_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_unsigned:
      return 2;
    case T::number_integer:
      return v.get<std::int64_t>() < 0 ? 3 : 2;
    default:
      return static_cast<int>(v.type()) + 10;
  }
}

}  // namespace

bool sync_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (kind_of(a) != kind_of(b)) return false;
  using T = nlohmann::json::value_t;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      if (o == b.end() || !sync_values_equal(*it, *o)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sync_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.type() == T::number_float) return a.get<double>() == b.get<double>();
  return a == b;  // same kind: integers by value, strings by bytes, booleans, null
}

// Tries the stored file_path as it stands, then its last name and then the filename column under
// this computer's documents folder, so a path written on another computer can still find the local
// copy.
std::optional<fs::path> find_document_file(const fs::path& app_data_dir,
                                           const nlohmann::json& row) {
  std::vector<fs::path> candidates;
  const auto file_path = json_str_field(row, "file_path");
  if (file_path && !file_path->empty()) {
    candidates.emplace_back(*file_path);
    const std::string_view name = path_file_name(*file_path);
    if (core::is_plain_name(name)) candidates.push_back(app_data_dir / LOCAL_DOCUMENTS_DIR / name);
  }
  if (const auto filename = json_str_field(row, "filename");
      filename && core::is_plain_name(*filename))
    candidates.push_back(app_data_dir / LOCAL_DOCUMENTS_DIR / *filename);

  char* base_real = ::realpath(app_data_dir.c_str(), nullptr);
  if (base_real == nullptr) return std::nullopt;
  const fs::path base(base_real);
  std::free(base_real);
  for (const fs::path& c : candidates) {
    if (c.filename().empty() || !c.is_absolute()) continue;
    char* real = ::realpath(c.c_str(), nullptr);
    if (real == nullptr) continue;
    const fs::path resolved(real);
    std::free(real);
    struct stat st {};
    // The candidate is returned as it was built, not its resolved form.
    if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && inside(resolved, base))
      return c;
  }
  return std::nullopt;
}

// A table flagged both as an attachment table and as a chat table needs both settings.
bool table_included(const SyncTable& table, const core::SyncInclude& include) {
  if (table.attachment_file && !include.attachments) return false;
  return !table.chat || include.chats;
}

}  // namespace orvu::syncfmt
