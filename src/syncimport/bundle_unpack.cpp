#include "syncimport/bundle_unpack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "syncfmt/target.hpp"
#include "syncfmt/zip_reader.hpp"
#include "syncimport/texts.hpp"

namespace orvu::syncimport {

namespace fs = std::filesystem;

std::uint64_t bundle_expansion_limit(std::uint64_t archive_size) {
  const std::uint64_t scaled = archive_size > UINT64_MAX / BUNDLE_EXPANSION_FACTOR
                                   ? UINT64_MAX
                                   : archive_size * BUNDLE_EXPANSION_FACTOR;
  return std::max(scaled, BUNDLE_MIN_EXPANSION_LIMIT);
}

void unpack_bundle(const fs::path& archive, const fs::path& staging, std::uint64_t limit) {
  const syncfmt::ZipReader reader(archive);
  std::error_code ec;
  const auto too_large = [&] { return AppError::io(fmt::format(ZIP_TOO_LARGE, limit)); };

  // Every name and the declared sizes are checked before the first byte is written.
  std::uint64_t declared = 0;
  std::vector<std::vector<std::string>> targets;
  for (const syncfmt::ZipEntry& entry : reader.entries()) {
    std::string_view name = entry.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    auto segments = core::split_relative(name);
    if (name.empty() || !syncfmt::is_valid_target_path(name) || !segments)
      throw AppError::io(fmt::format(ZIP_UNSAFE_NAME, core::utf8_lossy(entry.name)));
    if (entry.size > limit - std::min(limit, declared)) throw too_large();
    declared += entry.size;
    targets.push_back(std::move(*segments));
  }

  fs::create_directories(staging, ec);
  if (ec) throw AppError::io(ec);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const syncfmt::ZipEntry& entry = reader.entries()[i];
    if (entry.name.ends_with('/')) {
      if (!core::open_below(staging, targets[i], core::Walk::Create))
        throw AppError::io(fmt::format(ZIP_ENTRY_CLASH, core::utf8_lossy(entry.name)));
      continue;
    }
    const std::vector<std::string> folders(targets[i].begin(), targets[i].end() - 1);
    auto folder = core::open_below(staging, folders, core::Walk::Create);
    if (!folder) throw AppError::io(fmt::format(ZIP_ENTRY_CLASH, core::utf8_lossy(entry.name)));
    // O_EXCL: an entry never replaces one written before it, nor anything through a link.
    core::Fd out(::openat(folder->get(), targets[i].back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
      if (errno == EEXIST)
        throw AppError::io(fmt::format(ZIP_ENTRY_CLASH, core::utf8_lossy(entry.name)));
      throw AppError::io_errno(errno);
    }
    reader.read(entry, [&](std::string_view chunk) {
      written += chunk.size();
      if (written > limit) throw too_large();
      core::write_all(out.get(), chunk);
    });
    out.close_checked();
  }
}

}  // namespace orvu::syncimport
