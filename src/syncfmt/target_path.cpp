/*
 * Splits a target path into checked segments and opens the folder that holds its last segment
 * below the root. Backslashes are refused along with whatever split_relative rejects, with
 * AppError(Io).
 */
#include "syncfmt/internal/target_path.hpp"

#include <span>

#include <fmt/format.h>

#include "core/error.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt::internal {

std::vector<std::string> split_target_path(std::string_view path) {
  auto segments = core::split_relative(path);
  if (!segments || path.find('\\') != std::string_view::npos)
    throw AppError::io(fmt::format(texts::REFUSED_PATH, path));
  return std::move(*segments);
}

std::optional<core::Fd> open_parent(const std::filesystem::path& root,
                                    const std::vector<std::string>& segments, bool create) {
  const std::span<const std::string> folders(segments.data(), segments.size() - 1);
  // Without create, any AppError while opening counts as a missing folder and gives none.
  if (!create) {
    try {
      return core::open_below(root, folders, core::Walk::Existing);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  return core::open_below(root, folders, core::Walk::CreateReplacingLinks);
}

}  // namespace orvu::syncfmt::internal
